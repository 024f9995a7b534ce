#include "title_command.h"

#include <cstdio>

#include "command_line.h"
#include "store_settings.h"
#include "stored_title.h"
#include "title_batch.h"
#include "title_output.h"

namespace {

const char kWindowsUsage[] = "usage: asftitle FILE [TITLE]\n";
const char kWindowsHelp[] =
    "usage: asftitle FILE [TITLE]\n"
    "\n"
    "Prints the title stored in the Windows Media file FILE (.wma, .wmv, .asf)\n"
    "on one line, then replaces it with TITLE. Without TITLE, only prints it:\n"
    "the file is not changed. The exit status is 0 on success, else the\n"
    "failing status.\n";
const char kPosixUsage[] =
    "usage: asftitle [LINKS] [--] FILE [TITLE] | --list [-0] [--] FILE... |"
    " --apply [-0] [-n] [LINKS] [--undo FILE | --no-undo] [LIST]\n";
const char kPosixHelp[] =
    "usage: asftitle [LINKS] [--] FILE [TITLE]\n"
    "       asftitle --list [-0] [--] FILE...\n"
    "       asftitle --apply [-0] [-n] [LINKS] [--undo FILE | --no-undo] [LIST]\n"
    "\n"
    "Prints the title stored in the Windows Media file FILE (.wma, .wmv, .asf)\n"
    "on one line, then replaces it with TITLE. Without TITLE, only prints it:\n"
    "the file is not changed.\n"
    "\n"
    "  --list        print FILE, a tab and its title, one line per FILE;\n"
    "                never opens a file for writing\n"
    "  --apply       store the titles of LIST (standard input when absent or\n"
    "                \"-\"), records as --list prints them, file after file;\n"
    "                before a file changes, print its record as it stands (an\n"
    "                undo list: only files whose title changes are in it).\n"
    "                Refused where standard output is a terminal: give --undo\n"
    "                or --no-undo. SIGINT, SIGTERM or SIGHUP stops it between\n"
    "                files, with a line saying where the list stopped\n"
    "  --undo FILE   with --apply: write the undo list to FILE, which the run\n"
    "                creates and which must not exist; nothing goes to\n"
    "                standard output. To undo: asftitle --apply FILE --undo NEW\n"
    "  --no-undo     with --apply: keep no undo list\n"
    "  -n, --dry-run with --apply: change nothing; print the records of the\n"
    "                files that would change, as the undo list would hold them\n"
    "  -0, --null    with --list or --apply: the name and the title each end\n"
    "                with NUL, not a tab and a line feed\n"
    "\n"
    "LINKS: for a file with several hard links. Without one of these, a change\n"
    "that fits in place is written there, through every name, and one that\n"
    "needs a new file is refused.\n"
    "  --split-links always give this name a new file, even where the change\n"
    "                fits in place: the other names keep the old one, never\n"
    "                written. A crash leaves the old or the new file at this name.\n"
    "  --keep-links  where the change needs a new file, rewrite the file in\n"
    "                place instead, for every name, keeping a copy of it beside\n"
    "                it meanwhile (.asftitle~NAME~INODE). A crash may leave the\n"
    "                file half written with that copy beside it: the next run\n"
    "                that changes the file puts the copy back first, and a\n"
    "                query reads the copy, where it is provably the file's own\n"
    "                (SAFETY in asftitle(1)). A change that fits is written in place.\n"
    "\n"
    "  -h, --help    print this help\n"
    "  -V, --version print the version\n"
    "  --            end of options: what follows is FILE and TITLE\n"
    "\n"
    "More than FILE and TITLE, or a TITLE that names an ASF file, is refused\n"
    "as a slip (a wildcard that matched several files). A failure prints one\n"
    "line on standard error; there too, on a terminal only, a long --list,\n"
    "--apply or copy shows how far it is. The exit status is 0 on success,\n"
    "else the low byte of the failing status: see EXIT STATUS in asftitle(1)\n"
    "(man asftitle) for the table.\n";
const char kVersion[] = "asftitle " ASFTITLE_VERSION "\n";

// Two checks bound a title's length. The command passes SetAttribute a
// 16-bit byte count without the null, so it refuses more than 32,767 code
// units. The editor stores the title with its null in the Content
// Description's 16-bit length, so it refuses more than 32,766 (E_INVALIDARG):
// a title of exactly 32,767 units passes here and is refused there, after the
// old title is printed.
constexpr size_t kMaxTitleUnits = 0x7FFF;

// The editor of a retitle or a query, never released: the Windows sequence
// calls nothing on it after the flush, neither Close nor Release, and this
// run follows it on every platform. Flush closes the file, so process exit
// frees all the editor holds. A listing or --apply, which opens many files in
// one run, releases each editor before the next (title_batch.cpp). The leak
// check lets this one object go, by this function's name (tests/lsan.supp).
HRESULT CreateUnreleasedEditor(IWMMetadataEditor** editor) { return WMCreateEditor(editor); }

// The retitle: prints the file's title, then stores the new one
// (a query stops after the print).
HRESULT RetitleOrQuery(const CommandLine& line) {
  const bool query = line.action == CommandLine::Action::kQuery;

  // Output follows the user's locale.
  SetOutputLocale();

  IWMMetadataEditor* editor = nullptr;
  IWMHeaderInfo3* header_info = nullptr;
  HRESULT hr = CreateUnreleasedEditor(&editor);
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

  // The last call on the editor (CreateUnreleasedEditor).
  hr = editor->Flush();
  if (FAILED(hr) && status == S_OK) status = hr;

  return status;
}

// Carries out what the command line asks. Without a shell (Windows), nothing
// but the usage is said on standard error.
HRESULT Run(const CommandLine& line, const platform::Shell* shell) {
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(shell != nullptr ? kPosixHelp : kWindowsHelp, stdout);
      return S_OK;
    case CommandLine::Action::kVersion:
      std::fputs(kVersion, stdout);
      return S_OK;
    case CommandLine::Action::kRefused:
      if (shell != nullptr && !line.refusal.empty()) {
        shell->Refused(line.refusal, line.culprit, line.hint);
      }
      if (line.usage) std::fputs(shell != nullptr ? kPosixUsage : kWindowsUsage, stderr);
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

HRESULT TitleCommand(int argc, WCHAR* argv[]) { return Run(ParseWindows(argc, argv), nullptr); }

HRESULT TitleCommand(int argc, WCHAR* argv[], const platform::Shell& shell) {
  const CommandLine line = ParsePosix(argc, argv, shell);
  runtime::StoreSettings& store = runtime::ActiveStoreSettings();
  store.hard_links = line.hard_links;
  store.copy_progress = [&shell](std::uint64_t done, std::uint64_t total) {
    shell.CopyProgress(done, total);
  };
  return Run(line, &shell);
}
