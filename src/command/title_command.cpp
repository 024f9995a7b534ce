#include "title_command.h"

#include <clocale>
#include <cstdio>
#include <new>

#include "title_output.h"

namespace {

const char kUsage[] = "usage: asftitle FILE TITLE\n";
const char kHelp[] =
    "usage: asftitle FILE TITLE\n"
    "\n"
    "Prints the title stored in the Windows Media file FILE (.wma, .wmv, .asf)\n"
    "on one line, then replaces it with TITLE. The exit status is 0 on success,\n"
    "else the failing status.\n";
const char kVersion[] = "asftitle 1.0.0\n";

// A title's byte length is a 16-bit count: 32,767 code units at the most.
constexpr size_t kMaxTitleUnits = 0x7FFF;

bool IsArgument(const WCHAR* argument, const char* expected) {
  for (; *expected != '\0'; ++argument, ++expected) {
    if (*argument != static_cast<WCHAR>(*expected)) return false;
  }
  return *argument == 0;
}

}  // namespace

HRESULT TitleCommand(int argc, WCHAR* argv[]) {
  if (argc == 2 && IsArgument(argv[1], "--help")) {
    std::fputs(kHelp, stdout);
    return S_OK;
  }
  if (argc == 2 && IsArgument(argv[1], "--version")) {
    std::fputs(kVersion, stdout);
    return S_OK;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return E_INVALIDARG;
  }

  // 1. Output follows the user's locale.
  std::setlocale(LC_ALL, "");

  // 2. The editor.
  IWMMetadataEditor* editor = nullptr;
  IWMHeaderInfo3* header_info = nullptr;
  HRESULT hr = WMCreateEditor(&editor);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // 3. The file. A failure here shows in the size query.
  editor->Open(argv[1]);

  // 4. The header information.
  hr = editor->QueryInterface(IID_IWMHeaderInfo3,
                              reinterpret_cast<void**>(&header_info));
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // 5. The size of the file-level title.
  WORD stream_number = 0;
  WMT_ATTR_DATATYPE data_type = WMT_TYPE_STRING;
  WORD byte_length = 0;
  hr = header_info->GetAttributeByName(&stream_number, TEXT("Title"), &data_type,
                                       nullptr, &byte_length);
  if (FAILED(hr)) return hr;

  // 6. A buffer of exactly that size, zeroed so that a short read prints
  // nothing stale.
  const WORD buffer_length = byte_length;
  BYTE* value = new (std::nothrow) BYTE[buffer_length]();
  if (value == nullptr) return E_OUTOFMEMORY;

  // 7. The title itself.
  hr = header_info->GetAttributeByName(&stream_number, TEXT("Title"), &data_type,
                                       value, &byte_length);
  if (FAILED(hr)) return hr;

  // 8. One line; never past the buffer, nor past what the read reported.
  PrintTitleLine(value, byte_length < buffer_length ? byte_length : buffer_length);

  // 9. The new title's length, without its terminating null.
  const WCHAR* new_title = argv[2];
  size_t new_title_units = 0;
  while (new_title[new_title_units] != 0) ++new_title_units;
  if (new_title_units > kMaxTitleUnits) return E_INVALIDARG;
  byte_length = static_cast<WORD>(new_title_units * sizeof(WCHAR));

  // 10. The new title, under the stream and type the reads reported.
  hr = header_info->SetAttribute(stream_number, TEXT("Title"), data_type,
                                 reinterpret_cast<const BYTE*>(new_title),
                                 byte_length);
  HRESULT status = FAILED(hr) ? hr : S_OK;

  // 11.
  header_info->Release();

  // 12. Saves the file. The editor is left to process exit.
  hr = editor->Flush();
  if (FAILED(hr) && status == S_OK) status = hr;

  // 13.
  return status;
}
