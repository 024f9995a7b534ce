#include "title_command.h"

#include <cstdio>
#include <memory>
#include <new>

#include "command_line.h"
#include "title_output.h"

namespace {

const char kSpecifiedUsage[] = "usage: asftitle FILE [TITLE]\n";
const char kSpecifiedHelp[] =
    "usage: asftitle FILE [TITLE]\n"
    "\n"
    "Prints the title stored in the Windows Media file FILE (.wma, .wmv, .asf)\n"
    "on one line, then replaces it with TITLE. Without TITLE, only prints it:\n"
    "the file is not changed. The exit status is 0 on success, else the\n"
    "failing status.\n";
const char kPosixUsage[] =
    "usage: asftitle [--] FILE [TITLE], or asftitle --list [-0] [--] FILE...\n";
const char kPosixHelp[] =
    "usage: asftitle [--] FILE [TITLE]\n"
    "       asftitle --list [-0] [--] FILE...\n"
    "\n"
    "Prints the title stored in the Windows Media file FILE (.wma, .wmv, .asf)\n"
    "on one line, then replaces it with TITLE. Without TITLE, only prints it:\n"
    "the file is not changed.\n"
    "\n"
    "  --list        print FILE, a tab and its title, one line per FILE;\n"
    "                never opens a file for writing\n"
    "  -0, --null    with --list: end the name and the title with NUL instead\n"
    "  -h, --help    print this help\n"
    "  -V, --version print the version\n"
    "  --            end of options: what follows is FILE and TITLE\n"
    "\n"
    "More than FILE and TITLE, or a TITLE that names an ASF file, is refused\n"
    "as a slip (a wildcard that matched several files). A failure prints one\n"
    "line on standard error. The exit status is 0 on success, else the low\n"
    "byte of the failing status: see EXIT STATUS in asftitle(1) (man asftitle)\n"
    "for the table.\n";
const char kVersion[] = "asftitle " ASFTITLE_VERSION "\n";

// Two checks bound a title's length. The command passes SetAttribute a
// 16-bit byte count without the null, so it refuses more than 32,767 code
// units. The editor stores the title with its null in the Content
// Description's 16-bit length, so it refuses more than 32,766 (E_INVALIDARG):
// a title of exactly 32,767 units passes here and is refused there, after the
// old title is printed.
constexpr size_t kMaxTitleUnits = 0x7FFF;

// The stored title, and the stream and type that the reads reported for it.
struct StoredTitle {
  WORD stream_number = 0;
  WMT_ATTR_DATATYPE data_type = WMT_TYPE_STRING;
  std::unique_ptr<BYTE[]> value;
  WORD printable_length = 0;  // never past the buffer, nor past what the read reported
};

// Steps 5 to 7: the size of the file-level title, a buffer of exactly that
// size (zeroed, so that a short read prints nothing stale), the title itself.
HRESULT ReadStoredTitle(IWMHeaderInfo3* header_info, StoredTitle* title) {
  WORD byte_length = 0;
  HRESULT hr = header_info->GetAttributeByName(&title->stream_number, TEXT("Title"),
                                               &title->data_type, nullptr, &byte_length);
  if (FAILED(hr)) return hr;

  const WORD buffer_length = byte_length;
  title->value.reset(new (std::nothrow) BYTE[buffer_length]());
  if (title->value == nullptr) return E_OUTOFMEMORY;

  hr = header_info->GetAttributeByName(&title->stream_number, TEXT("Title"), &title->data_type,
                                       title->value.get(), &byte_length);
  if (FAILED(hr)) return hr;
  title->printable_length = byte_length < buffer_length ? byte_length : buffer_length;
  return S_OK;
}

// The specified sequence: prints the file's title, then stores the new one
// (a query stops after the print).
HRESULT RetitleOrQuery(const CommandLine& line) {
  const bool query = line.action == CommandLine::Action::kQuery;

  // 1. Output follows the user's locale.
  SetOutputLocale();

  // 2. The editor.
  IWMMetadataEditor* editor = nullptr;
  IWMHeaderInfo3* header_info = nullptr;
  HRESULT hr = WMCreateEditor(&editor);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // 3. The file. A failure here shows in the size query.
  editor->Open(line.files.front().data());

  // 4. The header information.
  hr = editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&header_info));
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // 5 to 7. The stored title.
  StoredTitle title;
  hr = ReadStoredTitle(header_info, &title);
  if (FAILED(hr)) return hr;

  // 8. One line.
  PrintTitleLine(title.value.get(), title.printable_length);

  // 9. A query stops here. Without Flush the editor writes nothing, so the
  // file keeps its bytes and its timestamps.
  if (query) {
    header_info->Release();
    return S_OK;
  }

  // 10. The new title's length, without its terminating null.
  if (line.title.size() > kMaxTitleUnits) return E_INVALIDARG;
  const auto byte_length = static_cast<WORD>(line.title.size() * sizeof(WCHAR));

  // 11. The new title, under the stream and type the reads reported.
  hr = header_info->SetAttribute(title.stream_number, TEXT("Title"), title.data_type,
                                 reinterpret_cast<const BYTE*>(line.title.data()), byte_length);
  HRESULT status = FAILED(hr) ? hr : S_OK;

  // 12. The header information is done with.
  header_info->Release();

  // 13. Saves the file. The editor is left to process exit.
  hr = editor->Flush();
  if (FAILED(hr) && status == S_OK) status = hr;

  // 14.
  return status;
}

// Releases a runtime interface when it goes out of scope.
struct Releaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename Interface>
using Held = std::unique_ptr<Interface, Releaser>;

// One file's title, read through an editor that opens it for reading only.
// Everything is released before the next file: a listing opens many.
HRESULT ReadTitleReadOnly(Argument file, StoredTitle* title) {
  IWMMetadataEditor* created = nullptr;
  HRESULT hr = WMCreateEditor(&created);
  const Held<IWMMetadataEditor> editor(created);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  IWMMetadataEditor2* asked = nullptr;
  hr = editor->QueryInterface(IID_IWMMetadataEditor2, reinterpret_cast<void**>(&asked));
  const Held<IWMMetadataEditor2> reader(asked);
  if (reader == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  hr = reader->OpenEx(file.data(), GENERIC_READ, FILE_SHARE_READ);
  if (FAILED(hr)) return hr;

  IWMHeaderInfo3* info = nullptr;
  hr = editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info));
  const Held<IWMHeaderInfo3> header_info(info);
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  hr = ReadStoredTitle(header_info.get(), title);
  reader->Close();
  return hr;
}

// Each file's title as a record; a file that fails is told on standard
// error and the listing goes on. The status is the first failure's.
HRESULT ListTitles(const CommandLine& line, const platform::Shell& shell) {
  SetOutputLocale();
  HRESULT first_failure = S_OK;
  for (const Argument file : line.files) {
    StoredTitle title;
    HRESULT status = ReadTitleReadOnly(file, &title);
    if (FAILED(status)) {
      shell.Failed(file, status);
    } else if (!shell.ListRecord(file, title.value.get(), title.printable_length,
                                 line.null_separated)) {
      status = E_INVALIDARG;
    }
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
  }
  return first_failure;
}

// Carries out what the command line asks. Without a shell (Windows), nothing
// but the usage is said on standard error.
HRESULT Run(const CommandLine& line, const platform::Shell* shell) {
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(shell != nullptr ? kPosixHelp : kSpecifiedHelp, stdout);
      return S_OK;
    case CommandLine::Action::kVersion:
      std::fputs(kVersion, stdout);
      return S_OK;
    case CommandLine::Action::kRefused:
      if (shell != nullptr && !line.refusal.empty()) shell->Refused(line.refusal, line.culprit);
      if (line.usage) std::fputs(shell != nullptr ? kPosixUsage : kSpecifiedUsage, stderr);
      return E_INVALIDARG;
    case CommandLine::Action::kList:
      return ListTitles(line, *shell);
    case CommandLine::Action::kQuery:
    case CommandLine::Action::kRetitle: {
      const HRESULT status = RetitleOrQuery(line);
      if (FAILED(status) && shell != nullptr) shell->Failed(line.files.front(), status);
      return status;
    }
  }
  return E_UNEXPECTED;
}

}  // namespace

HRESULT TitleCommand(int argc, WCHAR* argv[]) { return Run(ParseSpecified(argc, argv), nullptr); }

HRESULT TitleCommand(int argc, WCHAR* argv[], const platform::Shell& shell) {
  return Run(ParsePosix(argc, argv, shell), &shell);
}
