#include "title_command.h"

#include <clocale>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include "title_output.h"

namespace {

const char kUsage[] = "usage: asftitle FILE [TITLE]\n";
const char kHelp[] =
    "usage: asftitle FILE [TITLE]\n"
    "\n"
    "Prints the title stored in the Windows Media file FILE (.wma, .wmv, .asf)\n"
    "on one line, then replaces it with TITLE. Without TITLE, only prints it:\n"
    "the file is not changed. The exit status is 0 on success, else the\n"
    "failing status.\n";
const char kVersion[] = "asftitle " ASFTITLE_VERSION "\n";

// Two checks bound a title's length. The command passes SetAttribute a
// 16-bit byte count without the null, so it refuses more than 32,767 code
// units. The editor stores the title with its null in the Content
// Description's 16-bit length, so it refuses more than 32,766 (E_INVALIDARG):
// a title of exactly 32,767 units passes here and is refused there, after the
// old title is printed.
constexpr size_t kMaxTitleUnits = 0x7FFF;

using Argument = std::basic_string_view<WCHAR>;

}  // namespace

HRESULT TitleCommand(int argc, WCHAR* argv[]) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return E_INVALIDARG;
  }
  if (argc == 2 && Argument(argv[1]) == TEXT("--help")) {
    std::fputs(kHelp, stdout);
    return S_OK;
  }
  if (argc == 2 && Argument(argv[1]) == TEXT("--version")) {
    std::fputs(kVersion, stdout);
    return S_OK;
  }
  // Without a new title the run is a query: it ends after the print.
  const bool query = argc == 2;

  // Output follows the user's locale.
  std::setlocale(LC_ALL, "");

  IWMMetadataEditor* editor = nullptr;
  IWMHeaderInfo3* header_info = nullptr;
  HRESULT hr = WMCreateEditor(&editor);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // A failure to open shows in the size query.
  editor->Open(argv[1]);

  hr = editor->QueryInterface(IID_IWMHeaderInfo3,
                              reinterpret_cast<void**>(&header_info));
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  WORD stream_number = 0;
  WMT_ATTR_DATATYPE data_type = WMT_TYPE_STRING;
  WORD byte_length = 0;
  hr = header_info->GetAttributeByName(&stream_number, TEXT("Title"), &data_type,
                                       nullptr, &byte_length);
  if (FAILED(hr)) return hr;

  // A buffer of exactly the title's size, zeroed so that a short read prints
  // nothing stale.
  const WORD buffer_length = byte_length;
  const std::unique_ptr<BYTE[]> value(new (std::nothrow) BYTE[buffer_length]());
  if (value == nullptr) return E_OUTOFMEMORY;

  hr = header_info->GetAttributeByName(&stream_number, TEXT("Title"), &data_type,
                                       value.get(), &byte_length);
  if (FAILED(hr)) return hr;

  // One line; never past the buffer, nor past what the read reported.
  PrintTitleLine(value.get(), byte_length < buffer_length ? byte_length : buffer_length);

  // A query stops here. Without Flush the editor writes nothing, so the
  // file keeps its bytes and its timestamps.
  if (query) {
    header_info->Release();
    return S_OK;
  }

  // The new title's length, without its terminating null.
  const Argument new_title = argv[2];
  if (new_title.size() > kMaxTitleUnits) return E_INVALIDARG;
  byte_length = static_cast<WORD>(new_title.size() * sizeof(WCHAR));

  // The new title, under the stream and type the reads reported.
  hr = header_info->SetAttribute(stream_number, TEXT("Title"), data_type,
                                 reinterpret_cast<const BYTE*>(new_title.data()),
                                 byte_length);
  HRESULT status = FAILED(hr) ? hr : S_OK;

  header_info->Release();

  // Flush closes the file, so the editor holds nothing that process exit
  // does not free: it is not released.
  hr = editor->Flush();
  if (FAILED(hr) && status == S_OK) status = hr;

  return status;
}
