#include "title_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "text.h"
#include "title_list.h"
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
    "usage: asftitle [--] FILE [TITLE] | --list [-0] [--] FILE... | --apply [-0] [LIST]\n";
const char kPosixHelp[] =
    "usage: asftitle [--] FILE [TITLE]\n"
    "       asftitle --list [-0] [--] FILE...\n"
    "       asftitle --apply [-0] [LIST]\n"
    "\n"
    "Prints the title stored in the Windows Media file FILE (.wma, .wmv, .asf)\n"
    "on one line, then replaces it with TITLE. Without TITLE, only prints it:\n"
    "the file is not changed.\n"
    "\n"
    "  --list        print FILE, a tab and its title, one line per FILE;\n"
    "                never opens a file for writing\n"
    "  --apply       store the titles of LIST (standard input when absent or\n"
    "                \"-\"), records as --list prints them, file after file;\n"
    "                print each file's record before its change (an undo list)\n"
    "  -0, --null    with --list or --apply: the name and the title each end\n"
    "                with NUL, not a tab and a line feed\n"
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

// The size of the file-level title, a buffer of exactly that size (zeroed,
// so that a short read prints nothing stale), the title itself.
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

// The stored title's text as a record shows it: up to its first null.
std::u16string ShownText(const StoredTitle& title) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < title.printable_length; i += 2) {
    const auto unit = static_cast<char16_t>(title.value[i] | (title.value[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// The specified sequence: prints the file's title, then stores the new one
// (a query stops after the print).
HRESULT RetitleOrQuery(const CommandLine& line) {
  const bool query = line.action == CommandLine::Action::kQuery;

  // Output follows the user's locale.
  SetOutputLocale();

  IWMMetadataEditor* editor = nullptr;
  IWMHeaderInfo3* header_info = nullptr;
  HRESULT hr = WMCreateEditor(&editor);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // A failure to open shows in the size query.
  editor->Open(line.files.front().data());

  hr = editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&header_info));
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  StoredTitle title;
  hr = ReadStoredTitle(header_info, &title);
  if (FAILED(hr)) return hr;

  PrintTitleLine(title.value.get(), title.printable_length);

  // A query stops here. Without Flush the editor writes nothing, so the
  // file keeps its bytes and its timestamps.
  if (query) {
    header_info->Release();
    return S_OK;
  }

  // The new title's length, without its terminating null.
  if (line.title.size() > kMaxTitleUnits) return E_INVALIDARG;
  const auto byte_length = static_cast<WORD>(line.title.size() * sizeof(WCHAR));

  // The new title, under the stream and type the reads reported.
  hr = header_info->SetAttribute(title.stream_number, TEXT("Title"), title.data_type,
                                 reinterpret_cast<const BYTE*>(line.title.data()), byte_length);
  HRESULT status = FAILED(hr) ? hr : S_OK;

  header_info->Release();

  // Flush closes the file, so the editor holds nothing that process exit
  // does not free: it is not released.
  hr = editor->Flush();
  if (FAILED(hr) && status == S_OK) status = hr;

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
// Records are UTF-8 whatever the locale, so a listing sets none. Standard
// output failing ends it: no later record could reach the reader.
HRESULT ListTitles(const CommandLine& line, const platform::Shell& shell) {
  HRESULT first_failure = S_OK;
  for (std::size_t i = 0; i < line.files.size(); ++i) {
    shell.Progress(i, line.files.size());
    const Argument file = line.files[i];
    StoredTitle title;
    HRESULT status = ReadTitleReadOnly(file, &title);
    if (FAILED(status)) {
      shell.Failed(file, status);
    } else {
      status = shell.ListRecord(file, title.value.get(), title.printable_length,
                                line.null_separated);
      if (FAILED(status) && status != E_INVALIDARG) return status;
    }
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
  }
  shell.EndProgress();
  const HRESULT flushed = shell.FlushOutput();
  return first_failure == S_OK ? flushed : first_failure;
}

// A file's identity folded into 64 bits: a list of 100,000 files keeps
// 800 KB of them, not 2.4 MB. Two files may fold alike; those found alike
// are told apart by their whole identities.
std::uint64_t Folded(const platform::FileIdentity& identity) {
  // splitmix64's finaliser over the device mixed into the inode.
  std::uint64_t x = identity.inode ^ (identity.device * 0x9E3779B97F4A7C15u);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The first record that names a file an earlier record names, and that
// earlier record's number; {0, 0} where none does. Only the records whose
// identities fold to a value in `suspects` (sorted) are looked at again.
std::pair<std::size_t, std::size_t> FirstNamedTwice(std::string_view bytes, bool null_separated,
                                                    const platform::Shell& shell,
                                                    const std::vector<std::uint64_t>& suspects) {
  struct Named {
    platform::FileIdentity identity;
    std::size_t number;
  };
  std::vector<Named> named;
  TitleList list(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    const auto identity = shell.Identity(platform::DecodeArgument(record.name));
    if (!identity || !std::binary_search(suspects.begin(), suspects.end(), Folded(*identity))) {
      continue;
    }
    for (const Named& earlier : named) {
      if (earlier.identity == *identity) return {list.number(), earlier.number};
    }
    named.push_back({*identity, list.number()});
  }
  return {0, 0};
}

// Refuses, with the record's number, a list that cannot be stored as it
// stands: a record out of form, or one file named twice (by whatever name;
// a name that finds no file fails later on its own). Nothing is opened
// before this. Returns the number of records.
HRESULT CheckTitleList(std::string_view bytes, bool null_separated,
                       const platform::Shell& shell, std::size_t* count) {
  std::vector<std::uint64_t> folded;
  // One record a line (or two fields): reserved at once, the vector is not
  // grown by copies while the list is read.
  folded.reserve(static_cast<std::size_t>(
      std::count(bytes.begin(), bytes.end(), null_separated ? '\0' : '\n')));
  TitleList list(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    const auto identity = shell.Identity(platform::DecodeArgument(record.name));
    if (identity) folded.push_back(Folded(*identity));
  }
  if (!refusal.empty()) {
    shell.Refused("record " + std::to_string(list.number()) + " of the list: " + refusal, {}, {});
    return E_INVALIDARG;
  }
  *count = list.number();
  std::sort(folded.begin(), folded.end());
  // The values met more than once, each kept once.
  std::vector<std::uint64_t> suspects;
  for (std::size_t i = 1; i < folded.size(); ++i) {
    if (folded[i] == folded[i - 1] && (suspects.empty() || suspects.back() != folded[i])) {
      suspects.push_back(folded[i]);
    }
  }
  if (suspects.empty()) return S_OK;
  const auto [twice, earlier] = FirstNamedTwice(bytes, null_separated, shell, suspects);
  if (twice == 0) return S_OK;
  TitleList again(bytes, null_separated);
  while (again.Next(&record, &refusal) && again.number() < twice) {
  }
  shell.Refused("record " + std::to_string(twice) + " of the list names the file of record " +
                    std::to_string(earlier),
                platform::DecodeArgument(record.name), {});
  return E_INVALIDARG;
}

// One file of a list: its record as it stands goes to standard output and
// is flushed before anything changes, then the new title is stored with
// every guarantee of a single retitle. The editor and everything it holds
// are released before the next file.
HRESULT StoreTitle(const std::u16string& file, const std::u16string& new_title,
                   bool null_separated, const platform::Shell& shell, bool* told) {
  IWMMetadataEditor* created = nullptr;
  HRESULT hr = WMCreateEditor(&created);
  const Held<IWMMetadataEditor> editor(created);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // A failure to open shows in the size query.
  editor->Open(file.c_str());

  IWMHeaderInfo3* info = nullptr;
  hr = editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info));
  Held<IWMHeaderInfo3> header_info(info);
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  StoredTitle title;
  hr = ReadStoredTitle(header_info.get(), &title);
  if (FAILED(hr)) return hr;

  hr = shell.ListRecord(file, title.value.get(), title.printable_length, null_separated);
  if (SUCCEEDED(hr)) hr = shell.FlushOutput();
  if (FAILED(hr)) {
    *told = true;
    return hr;
  }

  // The title the file shows already: a single retitle would still make the
  // copies no reader shows agree with it, or add an empty Content
  // Description; a list given back as listed must change nothing.
  if (new_title == ShownText(title)) return S_OK;

  hr = header_info->SetAttribute(title.stream_number, TEXT("Title"), title.data_type,
                                 reinterpret_cast<const BYTE*>(new_title.data()),
                                 static_cast<WORD>(new_title.size() * sizeof(WCHAR)));
  HRESULT status = FAILED(hr) ? hr : S_OK;
  header_info.reset();

  hr = editor->Flush();
  if (FAILED(hr) && status == S_OK) status = hr;
  return status;
}

// Stores every title of a list, file after file, in its order; a file that
// fails is told and the rest go on. The status is the first failure's.
HRESULT ApplyTitles(const CommandLine& line, const platform::Shell& shell) {
  std::string bytes;
  const Argument source = line.files.empty() ? Argument() : line.files.front();
  if (const HRESULT hr = shell.ReadList(source, &bytes); FAILED(hr)) return hr;
  std::size_t count = 0;
  if (const HRESULT hr = CheckTitleList(bytes, line.null_separated, shell, &count); FAILED(hr)) {
    return hr;
  }

  HRESULT first_failure = S_OK;
  TitleList list(bytes, line.null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    shell.Progress(list.number() - 1, count);
    const std::u16string file = platform::DecodeArgument(record.name);
    bool told = false;  // by the shell: a record it refused, or its output failing
    const HRESULT status = StoreTitle(file, platform::DecodeArgument(record.title),
                                      line.null_separated, shell, &told);
    if (FAILED(status) && !told) shell.Failed(file, status);
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
    // Without its undo record no file may change.
    if (told && status != E_INVALIDARG) break;
  }
  shell.EndProgress();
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
      if (shell != nullptr && !line.refusal.empty()) {
        shell->Refused(line.refusal, line.culprit, line.hint);
      }
      if (line.usage) std::fputs(shell != nullptr ? kPosixUsage : kSpecifiedUsage, stderr);
      return E_INVALIDARG;
    case CommandLine::Action::kList:
      return ListTitles(line, *shell);
    case CommandLine::Action::kApply:
      return ApplyTitles(line, *shell);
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
