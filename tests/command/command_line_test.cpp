// How a command line is read: the Windows rules and the POSIX
// conventions, each a table of argument lists and what they ask for; and
// what the POSIX command tells its shell when a run fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "recording_runtime.h"
#include "store_settings.h"
#include "title_command.h"

namespace {

using Action = CommandLine::Action;

// A shell whose file system holds the files named, some of them ASF; it
// records what it is told.
class FakeShell final : public platform::Shell {
 public:
  FakeShell(std::set<std::u16string> files, std::set<std::u16string> asf_files)
      : files_(std::move(files)), asf_files_(std::move(asf_files)) {}

  bool Exists(text::Utf16View path) const override {
    return files_.contains(std::u16string(path)) || IsAsfFile(path);
  }
  bool IsAsfFile(text::Utf16View path) const override {
    return asf_files_.contains(std::u16string(path));
  }
  std::optional<platform::FileIdentity> Identity(text::Utf16View path) const override {
    if (!Exists(path)) return std::nullopt;
    return identities.contains(std::u16string(path))
               ? identities.at(std::u16string(path))
               : platform::FileIdentity{1, std::hash<std::u16string>{}(std::u16string(path))};
  }
  std::optional<platform::FileIdentity> OutputIdentity() const override { return output; }
  HRESULT ReadList(text::Utf16View path, std::string* bytes) const override {
    told.push_back("read list: " + Ascii(path));
    *bytes = list;
    return S_OK;
  }
  void Refused(std::string_view words, text::Utf16View culprit,
               std::string_view hint) const override {
    told.push_back("refused: " + std::string(words) + " " + Ascii(culprit) +
                   (hint.empty() ? "" : " (" + std::string(hint) + ")"));
  }
  void Failed(text::Utf16View file, HRESULT status) const override {
    char value[16];
    std::snprintf(value, sizeof value, "%08X", static_cast<unsigned>(status));
    told.push_back("failed: " + Ascii(file) + " " + value);
  }
  HRESULT ListRecord(text::Utf16View file, const BYTE*, std::size_t, bool) const override {
    // What the runtime was last asked before the record: a record that
    // undoes a change must come before it.
    const std::vector<std::string> operations = recording::Operations();
    told.push_back("record: " + Ascii(file) + " after " +
                   (operations.empty() ? "nothing" : operations.back()));
    return record_status;
  }
  bool StandardOutputIsTerminal() const override { return output_terminal; }
  HRESULT CreateUndoList(text::Utf16View path, bool check_only) const override {
    told.push_back((check_only ? "check undo list: " : "create undo list: ") + Ascii(path));
    return undo_list_status;
  }
  HRESULT FlushOutput() const override {
    told.push_back("flush");
    return S_OK;
  }
  HRESULT MakeOutputDurable() const override {
    told.push_back("durable");
    return durable_status;
  }
  std::optional<std::uint64_t> HoldFileSystem(int fd) const override {
    told.push_back("hold " + std::to_string(fd));
    return static_cast<std::uint64_t>(fd);  // each descriptor stands for its own device
  }
  std::vector<std::uint64_t> FlushFileSystems() const override {
    told.push_back("flush file systems");
    return failing_devices;
  }
  void CatchStopSignals() const override { told.push_back("catch stop signals"); }
  std::string_view StopSignal() const override {
    // Asked once before each file is opened.
    return ++stop_asked > stop_after ? "SIGTERM" : "";
  }
  std::size_t DescriptorLimit(std::size_t cap) const override {
    return std::min(cap, descriptor_limit);
  }
  void Progress(std::size_t, std::size_t) const override {}
  void EndProgress() const override {}
  void Summary(std::string_view words) const override {
    told.push_back("summary: " + std::string(words));
  }
  void CopyProgress(std::uint64_t, std::uint64_t) const override {}

  mutable std::vector<std::string> told;
  std::string list;                   // what ReadList gives
  HRESULT record_status = S_OK;       // what ListRecord returns
  HRESULT durable_status = S_OK;      // what MakeOutputDurable returns
  std::vector<std::uint64_t> failing_devices;  // what FlushFileSystems returns
  std::size_t descriptor_limit = 1024;
  bool output_terminal = false;
  HRESULT undo_list_status = S_OK;  // what CreateUndoList returns
  // A signal to stop arrives after the run has asked this many times.
  std::size_t stop_after = SIZE_MAX;
  mutable std::size_t stop_asked = 0;
  std::optional<platform::FileIdentity> output;  // what standard output writes to
  // Names that lead to one file; any other file is its own.
  std::map<std::u16string, platform::FileIdentity> identities;

 private:
  static std::string Ascii(text::Utf16View text) { return std::string(text.begin(), text.end()); }
  std::set<std::u16string> files_;
  std::set<std::u16string> asf_files_;
};

struct Parsed {
  Action action;
  std::vector<std::u16string> files;
  std::u16string title;
  bool null_separated;
  std::u16string culprit;
  runtime::HardLinks hard_links;
};

Parsed Parse(std::vector<std::u16string> arguments, const platform::Shell* shell) {
  arguments.insert(arguments.begin(), u"asftitle");
  std::vector<WCHAR*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  const CommandLine line =
      shell != nullptr ? ParsePosix(argc, argv.data(), *shell) : ParseWindows(argc, argv.data());
  return {line.action, std::vector<std::u16string>(line.files.begin(), line.files.end()),
          std::u16string(line.title), line.null_separated, std::u16string(line.culprit),
          line.hard_links};
}

struct ParseCase {
  const char* name;
  std::vector<std::u16string> arguments;
  Action action;
  std::vector<std::u16string> files = {};
  std::u16string title = u"";
  std::u16string culprit = u"";
  bool null_separated = false;
  runtime::HardLinks hard_links = runtime::HardLinks::kRefuse;
};

// In the folder: a.wma, b.wma, c.wma (ASF), -x.wma (ASF), notes.txt.
const FakeShell kFolder({u"notes.txt"}, {u"a.wma", u"b.wma", u"c.wma", u"-x.wma"});

TEST(PosixCommandLine, DecidesWhatToDoBeforeAnyFileIsOpened) {
  const std::vector<ParseCase> cases = {
      {"query", {u"a.wma"}, Action::kQuery, {u"a.wma"}},
      {"retitle", {u"a.wma", u"New"}, Action::kRetitle, {u"a.wma"}, u"New"},
      {"title that names a file, not ASF", {u"a.wma", u"notes.txt"}, Action::kRetitle,
       {u"a.wma"}, u"notes.txt"},
      // Slips: what `asftitle *.wma` gives with two and with three files.
      {"wildcard, two files", {u"a.wma", u"b.wma"}, Action::kRefused, {}, u"", u"b.wma"},
      {"wildcard, three files", {u"a.wma", u"b.wma", u"c.wma"}, Action::kRefused, {}, u"",
       u"c.wma"},
      {"two operands after --, the title an ASF file", {u"--", u"a.wma", u"b.wma"},
       Action::kRefused, {}, u"", u"b.wma"},
      {"unknown option as the title", {u"a.wma", u"-q"}, Action::kRefused, {}, u"", u"-q"},
      {"unknown option first", {u"--frobnicate", u"a.wma"}, Action::kRefused, {}, u"",
       u"--frobnicate"},
      {"no operand", {}, Action::kRefused},
      {"only --", {u"--"}, Action::kRefused},
      // Options wherever they stand before --.
      {"help after the file", {u"a.wma", u"--help"}, Action::kHelp},
      {"-h", {u"-h"}, Action::kHelp},
      {"help beside an unknown option", {u"-q", u"--help"}, Action::kHelp},
      {"version after the file", {u"a.wma", u"-V"}, Action::kVersion},
      {"--version", {u"--version"}, Action::kVersion},
      // After --, everything is an operand.
      {"-- then the file", {u"--", u"a.wma"}, Action::kQuery, {u"a.wma"}},
      {"dash title after --", {u"--", u"a.wma", u"-n"}, Action::kRetitle, {u"a.wma"}, u"-n"},
      {"help after -- is a title", {u"a.wma", u"--", u"--help"}, Action::kRetitle, {u"a.wma"},
       u"--help"},
      {"dash file after --", {u"--", u"-x.wma", u"T"}, Action::kRetitle, {u"-x.wma"}, u"T"},
      // A FILE whose name begins with "-" is taken where it exists.
      {"dash file that exists", {u"-x.wma", u"T"}, Action::kRetitle, {u"-x.wma"}, u"T"},
      {"dash file that does not exist", {u"-y.wma", u"T"}, Action::kRefused, {}, u"", u"-y.wma"},
      {"lone dash is an operand", {u"-"}, Action::kQuery, {u"-"}},
      {"title of lone surrogate", {u"a.wma", u"caf\xDCE9"}, Action::kRefused},
      // Listing.
      {"list", {u"--list", u"a.wma", u"b.wma", u"missing.wma"}, Action::kList,
       {u"a.wma", u"b.wma", u"missing.wma"}},
      {"list, NUL-separated, options last", {u"a.wma", u"-x.wma", u"--list", u"-0"},
       Action::kList, {u"a.wma", u"-x.wma"}, u"", u"", true},
      {"list --null after --", {u"--list", u"--null", u"--", u"--null"}, Action::kList,
       {u"--null"}, u"", u"", true},
      {"list without files", {u"--list"}, Action::kRefused},
      {"-0 without --list", {u"-0", u"a.wma"}, Action::kRefused},
      // Applying a list: standard input, or one LIST.
      {"apply standard input", {u"--apply"}, Action::kApply},
      {"apply, - for standard input", {u"--apply", u"-"}, Action::kApply},
      {"apply a list, NUL-separated, options last", {u"titles", u"--null", u"--apply"},
       Action::kApply, {u"titles"}, u"", u"", true},
      {"apply a list named like an option", {u"--apply", u"-x.wma"}, Action::kApply,
       {u"-x.wma"}},
      {"apply a list after --", {u"--apply", u"--", u"--list"}, Action::kApply, {u"--list"}},
      {"apply two lists", {u"--apply", u"a", u"b"}, Action::kRefused, {}, u"", u"b"},
      {"apply and list", {u"--apply", u"--list", u"a.wma"}, Action::kRefused},
      {"apply, unknown option", {u"--apply", u"-q"}, Action::kRefused, {}, u"", u"-q"},
      // What becomes of a hard-linked file: for a retitle or a list, one way.
      {"split a retitle", {u"--split-links", u"a.wma", u"New"}, Action::kRetitle, {u"a.wma"},
       u"New", u"", false, runtime::HardLinks::kSplit},
      {"keep the links, option last", {u"a.wma", u"New", u"--keep-links"}, Action::kRetitle,
       {u"a.wma"}, u"New", u"", false, runtime::HardLinks::kKeep},
      {"keep the links of a list", {u"--apply", u"--keep-links", u"titles"}, Action::kApply,
       {u"titles"}, u"", u"", false, runtime::HardLinks::kKeep},
      {"split and keep", {u"--split-links", u"--keep-links", u"a.wma", u"New"},
       Action::kRefused},
      {"links of a query", {u"--keep-links", u"a.wma"}, Action::kRefused},
      {"links of a listing", {u"--list", u"--split-links", u"a.wma"}, Action::kRefused},
      {"a title that reads as the option, after --", {u"a.wma", u"--", u"--split-links"},
       Action::kRetitle, {u"a.wma"}, u"--split-links"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.arguments, &kFolder);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.files, c.files);
    EXPECT_EQ(parsed.title, c.title);
    EXPECT_EQ(parsed.culprit, c.culprit);
    EXPECT_EQ(parsed.null_separated, c.null_separated);
    EXPECT_EQ(parsed.hard_links, c.hard_links);
  }
}

// An unknown option where the TITLE goes is most likely a title: the line
// says where such a title goes.
TEST(PosixCommandLine, AnUnknownOptionWhereTheTitleGoesTellsToPutDoubleDashFirst) {
  struct Case {
    std::vector<std::u16string> arguments;
    bool hint;
  };
  for (const Case& c : std::vector<Case>{{{u"a.wma", u"-3 dB mix"}, true},
                                         {{u"a.wma", u"-q"}, true},
                                         {{u"-q", u"a.wma"}, false},
                                         {{u"--list", u"a.wma", u"-q"}, false},
                                         {{u"--apply", u"-q"}, false}}) {
    std::vector<std::u16string> arguments = c.arguments;
    arguments.insert(arguments.begin(), u"asftitle");
    std::vector<WCHAR*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    const CommandLine line = ParsePosix(static_cast<int>(argv.size()), argv.data(), kFolder);
    EXPECT_EQ(line.action, Action::kRefused);
    EXPECT_EQ(line.refusal, "unknown option");
    EXPECT_EQ(line.hint.empty(), !c.hint) << line.hint;
  }
}

// Where --apply's undo list goes: the argument after --undo is its FILE,
// whatever it reads as; --no-undo and --dry-run stand alone. Each goes with
// --apply only, and --undo once, with a FILE.
TEST(PosixCommandLine, TakesWhereTheUndoListGoesWithApplyOnly) {
  struct Case {
    const char* name;
    std::vector<std::u16string> arguments;
    std::vector<std::u16string> files = {};
    std::u16string undo_file = u"";
    bool no_undo = false;
    bool dry_run = false;
    std::string refusal = "";
    bool title_hint = false;  // "-n" after the FILE is more likely a title
  };
  const std::vector<Case> cases = {
      {"undo file", {u"--apply", u"--undo", u"undo.tsv", u"titles"}, {u"titles"}, u"undo.tsv"},
      {"undo file that reads as an option", {u"--undo", u"-x.wma", u"--apply"}, {}, u"-x.wma"},
      {"undo file named --", {u"--apply", u"--undo", u"--", u"titles"}, {u"titles"}, u"--"},
      {"undo option after -- is the list", {u"--apply", u"--", u"--undo"}, {u"--undo"}},
      {"no undo list", {u"titles", u"--no-undo", u"--apply"}, {u"titles"}, u"", true},
      {"dry run", {u"--apply", u"-n", u"titles"}, {u"titles"}, u"", false, true},
      {"dry run, long", {u"--dry-run", u"--apply", u"--undo", u"u"}, {}, u"u", false, true},
      {"undo without apply", {u"--undo", u"u", u"a.wma", u"T"}, {}, u"", false, false,
       "--undo goes with --apply"},
      {"dry run of a retitle", {u"a.wma", u"-n"}, {}, u"", false, false,
       "-n (--dry-run) goes with --apply", true},
      {"dry run of a query", {u"-n", u"a.wma"}, {}, u"", false, false,
       "-n (--dry-run) goes with --apply"},
      {"no undo of a listing", {u"--list", u"--no-undo", u"a.wma"}, {}, u"", false, false,
       "--no-undo goes with --apply"},
      {"undo without its file", {u"--apply", u"--undo"}, {}, u"", false, false,
       "--undo needs a FILE"},
      {"undo of an empty name", {u"--apply", u"--undo", u""}, {}, u"", false, false,
       "--undo needs a FILE"},
      {"undo to standard output", {u"--apply", u"--undo", u"-"}, {}, u"", false, false,
       "--undo needs a FILE, not \"-\""},
      {"undo twice", {u"--apply", u"--undo", u"a", u"--undo", u"b"}, {}, u"", false, false,
       "--undo is given twice"},
      {"undo and no undo", {u"--apply", u"--undo", u"a", u"--no-undo"}, {}, u"", false, false,
       "--undo and --no-undo do not go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> arguments = c.arguments;
    arguments.insert(arguments.begin(), u"asftitle");
    std::vector<WCHAR*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    const CommandLine line = ParsePosix(static_cast<int>(argv.size()), argv.data(), kFolder);
    EXPECT_EQ(line.refusal, c.refusal);
    EXPECT_EQ(line.hint.starts_with("a title that starts with"), c.title_hint);
    EXPECT_EQ(line.action, c.refusal.empty() ? Action::kApply : Action::kRefused);
    EXPECT_EQ(std::vector<std::u16string>(line.files.begin(), line.files.end()), c.files);
    EXPECT_EQ(line.undo_file, c.undo_file);
    EXPECT_EQ(line.no_undo, c.no_undo);
    EXPECT_EQ(line.dry_run, c.dry_run);
  }
}

// Windows keeps its rules: FILE and TITLE by position, the rest ignored.
TEST(WindowsCommandLine, TakesArgumentsByPositionAndIgnoresTheRest) {
  const std::vector<ParseCase> cases = {
      {"query", {u"a.wma"}, Action::kQuery, {u"a.wma"}},
      {"more than two", {u"a.wma", u"b.wma", u"c.wma"}, Action::kRetitle, {u"a.wma"}, u"b.wma"},
      {"dash title", {u"a.wma", u"-n"}, Action::kRetitle, {u"a.wma"}, u"-n"},
      {"help as a title", {u"a.wma", u"--help"}, Action::kRetitle, {u"a.wma"}, u"--help"},
      {"-- is a file", {u"--", u"a.wma"}, Action::kRetitle, {u"--"}, u"a.wma"},
      {"--help alone", {u"--help"}, Action::kHelp},
      {"--version alone", {u"--version"}, Action::kVersion},
      {"-h is a file", {u"-h"}, Action::kQuery, {u"-h"}},
      {"--list is a file", {u"--list", u"a.wma"}, Action::kRetitle, {u"--list"}, u"a.wma"},
      {"nothing", {}, Action::kRefused},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.arguments, nullptr);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.files, c.files);
    EXPECT_EQ(parsed.title, c.title);
  }
}

std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
  std::vector<BYTE> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

HRESULT RunPosix(std::vector<std::u16string> arguments, const FakeShell& shell) {
  arguments.insert(arguments.begin(), u"asftitle");
  std::vector<WCHAR*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const HRESULT status = TitleCommand(static_cast<int>(arguments.size()), argv.data(), shell);
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return status;
}

// The shell hears of a failed run once, with the file and the status, after
// the same calls as a Windows run makes; a slip is refused before the
// runtime is called at all.
TEST(PosixCommand, TellsTheShellWhatFailedAndRefusesSlipsBeforeTheRuntime) {
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  script.flush_status = NS_E_FILE_WRITE;
  recording::Start(script);
  FakeShell shell({}, {u"a.wma", u"b.wma"});
  EXPECT_EQ(RunPosix({u"a.wma", u"New"}, shell), NS_E_FILE_WRITE);
  EXPECT_EQ(recording::Operations().back(), "Flush");
  EXPECT_EQ(shell.told, std::vector<std::string>{"failed: a.wma C00D0018"});

  recording::Start(script);
  shell.told.clear();
  EXPECT_EQ(RunPosix({u"a.wma", u"b.wma"}, shell), E_INVALIDARG);
  EXPECT_TRUE(recording::Calls().empty());
  EXPECT_EQ(shell.told, std::vector<std::string>{
                            "refused: the TITLE names an ASF file (a wildcard that matched two "
                            "files?) b.wma"});
}

// --- Applying a list ---------------------------------------------------------

const std::vector<std::string> kOpenAndRead = {"WMCreateEditor", "Open", "QueryInterface",
                                              "GetAttributeByName", "GetAttributeByName"};
const std::vector<std::string> kChange = {"SetAttribute", "Release", "Flush"};

// A literal's bytes, NULs within it included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::vector<BYTE> Utf16WithoutNull(std::u16string_view text) {
  std::vector<BYTE> bytes = Utf16Bytes(text);
  bytes.resize(bytes.size() - 2);
  return bytes;
}

std::vector<std::string> Repeated(const std::vector<std::string>& operations, int times) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), operations.begin(), operations.end());
  return all;
}

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The operations of one group of `files` files that all change: each opened
// and read, each changed, each editor released.
std::vector<std::string> Group(int files) {
  return Joined({Repeated(kOpenAndRead, files), Repeated(kChange, files),
                 Repeated({"Release"}, files)});
}

// The files of the list in order, a group at a time: each opened and read
// and its record as it stood printed, the records made durable before the
// runtime is asked to change anything; then each retitle, with its write in
// place left to one flush of its file system at the group's end, and only
// then the editors released.
TEST(ApplyCommand, StoresAGroupAfterItsUndoRecordsAreDurableAndFlushesItOnce) {
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  script.in_place_fd = 40;
  recording::Start(script);
  FakeShell shell({}, {u"a.wma", u"b.wma"});
  shell.list = "a.wma\tNew A\nb.wma\tCaf\xC3\xA9 \xF0\x9F\x8C\x99\n";
  EXPECT_EQ(RunPosix({u"--apply", u"titles"}, shell), S_OK);
  EXPECT_EQ(recording::Operations(), Group(2));  // no fdatasync of its own
  EXPECT_EQ(shell.told,
            (std::vector<std::string>{
                "read list: titles", "catch stop signals", "record: a.wma after GetAttributeByName",
                "record: b.wma after GetAttributeByName", "durable", "hold 40", "hold 41",
                "flush file systems", "summary: 2 changed, 0 unchanged, 0 failed"}));
  const auto& calls = recording::Calls();
  EXPECT_EQ(calls[1].text, u"a.wma");
  EXPECT_EQ(calls[6].text, u"b.wma");
  EXPECT_EQ(calls[10].value, Utf16WithoutNull(u"New A"));
  EXPECT_EQ(calls[13].value, Utf16WithoutNull(u"Caf\u00E9 \U0001F319"));
  // What the run asked of the store ends with the run: a single retitle
  // flushes its own write.
  EXPECT_FALSE(runtime::ActiveStoreSettings().defer_in_place_sync);

  // The NUL form, from standard input.
  recording::Start(script);
  shell.told.clear();
  shell.list = Bytes("a.wma\0Tab\there\0");
  EXPECT_EQ(RunPosix({u"--apply", u"-0"}, shell), S_OK);
  EXPECT_EQ(recording::Operations(), Group(1));
  EXPECT_EQ(recording::Calls()[5].value, Utf16WithoutNull(u"Tab\there"));
  EXPECT_EQ(shell.told.front(), "read list: ");
}

// As many files a group as the descriptors the process may open allow: a
// file open for its change holds up to three, and sixteen are kept aside.
TEST(ApplyCommand, FitsItsGroupsToTheDescriptorLimit) {
  struct Case {
    std::size_t limit;
    std::vector<std::string> operations;
  };
  const std::vector<Case> cases = {
      {1024, Group(3)},
      {16 + 2 * 3, Joined({Group(2), Group(1)})},
      {16 + 2 * 3 - 1, Joined({Group(1), Group(1), Group(1)})},
      {3, Joined({Group(1), Group(1), Group(1)})},
  };
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  FakeShell shell({}, {u"a.wma", u"b.wma", u"c.wma"});
  shell.list = "a.wma\tA\nb.wma\tB\nc.wma\tC\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    recording::Start(script);
    shell.descriptor_limit = c.limit;
    EXPECT_EQ(RunPosix({u"--apply"}, shell), S_OK);
    EXPECT_EQ(recording::Operations(), c.operations);
  }
}

// A flush of the file systems that fails leaves each file written in place
// on it retitled, but perhaps not after a crash: each gets its line, and the
// run the status. Records that could not be made durable change no file of the group.
TEST(ApplyCommand, TellsEachWriteInPlaceAFailedFlushLeftNotDurable) {
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  script.in_place_fd = 40;
  recording::Start(script);
  FakeShell shell({}, {u"a.wma", u"b.wma", u"c.wma"});
  shell.list = "a.wma\tA\nb.wma\tB\nc.wma\tC\n";
  shell.failing_devices = {41};
  EXPECT_EQ(RunPosix({u"--apply"}, shell), HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED));
  ASSERT_GE(shell.told.size(), 2u);
  EXPECT_EQ(shell.told[shell.told.size() - 2], "failed: b.wma 80070467");
  // Retitled, if not durable: changed.
  EXPECT_EQ(shell.told.back(), "summary: 3 changed, 0 unchanged, 0 failed");
  EXPECT_EQ(std::ranges::count_if(shell.told, [](const std::string& line) {
              return line.starts_with("failed");
            }),
            1);

  recording::Start(script);
  shell.told.clear();
  shell.failing_devices.clear();
  shell.durable_status = NS_E_FILE_WRITE;
  EXPECT_EQ(RunPosix({u"--apply"}, shell), NS_E_FILE_WRITE);
  EXPECT_EQ(recording::Operations(),
            Joined({Repeated(kOpenAndRead, 3), Repeated({"Release", "Release"}, 3)}));
}

// A list that cannot be stored as it stands is refused whole, naming the
// record, before the runtime opens any file.
TEST(ApplyCommand, RefusesAListOutOfFormBeforeOpeningAnyFile) {
  struct Case {
    const char* name;
    std::string list;
    bool null_separated;
    std::string told;
  };
  const std::string longest(0x7FFE, 'x');
  const std::string refused = "refused: record 2 of the list";
  const std::vector<Case> cases = {
      {"no tab", "a.wma\tA\nb.wma B\n", false,
       refused + ": no tab between the name and the title "},
      {"empty name", "a.wma\tA\n\tB\n", false, refused + ": the name is empty "},
      {"line of spaces", "a.wma\tA\n \n", false,
       refused + ": no tab between the name and the title "},
      {"title not UTF-8", "a.wma\tA\nb.wma\tcaf\xE9\n", false,
       refused + ": the title is not valid UTF-8 "},
      {"title too long", "a.wma\tA\nb.wma\t" + longest + "y\n", false,
       refused + ": the title is longer than 32,766 UTF-16 code units "},
      {"no tab, after blank lines", "\r\na.wma\tA\n\nb.wma B\n", false,
       "refused: record 2 of the list (line 4): no tab between the name and the title "},
      {"a fault before a cut end", "a.wma\tA\nb.wma B\nc.wma\tC", false,
       refused + ": no tab between the name and the title "},
      {"second tab", "a.wma\tA\nb.wma\tB\tC\n", false,
       refused + ": a second tab (give titles with tabs in the -0 form) "},
      {"NUL in the line form", Bytes("a.wma\tA\nb.wma\tB\0\n"), false,
       refused + ": a NUL byte (give such names in the -0 form) "},
      {"UTF-16", Bytes("\xFF\xFE" "a\0\t\0A\0\n\0"), false,
       "refused: the list is UTF-16 (an editor's \"Unicode\"), not UTF-8  (save it as UTF-8)"},
      {"the file standard output writes to", "a.wma\tA\nout.wma\tB\n", false,
       "refused: record 2 of the list names the file standard output writes to out.wma (the "
       "undo list would overwrite it)"},
      {"the file standard output writes to, by another name", "a.wma\tA\n./out.wma\tB\n", false,
       "refused: record 2 of the list names the file standard output writes to ./out.wma (the "
       "undo list would overwrite it)"},
      {"NUL form, empty name", Bytes("a.wma\0A\0\0B\0"), true,
       refused + ": the name is empty "},
      {"one file by two names", "a.wma\tA\nb.wma\tB\nc.wma\tC\n./a.wma\tD\n./c.wma\tE\n",
       false, "refused: record 4 of the list names the file of record 1 ./a.wma"},
      {"one file twice", "a.wma\tA\nb.wma\tB\nb.wma\tC\n", false,
       "refused: record 3 of the list names the file of record 2 b.wma"},
      {"one file twice, after a blank line", "a.wma\tA\n\nb.wma\tB\nb.wma\tC\n", false,
       "refused: record 3 of the list (line 4) names the file of record 2 b.wma"},
  };
  FakeShell shell({}, {u"a.wma", u"b.wma", u"c.wma", u"./a.wma", u"./c.wma", u"out.wma",
                       u"./out.wma"});
  shell.identities = {{u"a.wma", {1, 1}}, {u"./a.wma", {1, 1}}, {u"c.wma", {1, 3}},
                      {u"./c.wma", {1, 3}}, {u"out.wma", {1, 9}}, {u"./out.wma", {1, 9}}};
  shell.output = platform::FileIdentity{1, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording::Start({});
    shell.told.clear();
    shell.list = c.list;
    EXPECT_EQ(RunPosix(c.null_separated ? std::vector<std::u16string>{u"--apply", u"-0"}
                                        : std::vector<std::u16string>{u"--apply"},
                       shell),
              E_INVALIDARG);
    EXPECT_TRUE(recording::Calls().empty());
    EXPECT_EQ(shell.told, (std::vector<std::string>{"read list: ", c.told}));
  }

  // The longest title that can be stored passes; names that find no file are
  // no pair, whatever their spelling: each fails on its own.
  recording::Start({});
  shell.told.clear();
  shell.list = "a.wma\t" + longest + "\nmissing.wma\tB\nmissing.wma\tC\n";
  RunPosix({u"--apply"}, shell);
  EXPECT_EQ(recording::Operations(), Group(3));
}

// Blank lines are no records; a last record the list ends inside is left
// out, with a line that says so before any file is opened, and the rest is
// stored: the run ends with the status of the record left out, unless a
// file failed first.
TEST(ApplyCommand, StoresTheWholeRecordsOfAListCutShortOrSavedByAnEditor) {
  struct Case {
    const char* name;
    std::string list;
    bool null_separated;
    int stored;          // the first files, each changed
    std::string told;    // the line of the record left out, if any
  };
  const std::string left_out = "refused: record 3 of the list is left out: ";
  const std::string no_line_feed =
      "its line has no line feed, as in a list cut short c.wma (where the list was not cut, add "
      "a line feed at its end: an editor may be set not to)";
  const std::string cut =
      "the list is cut short inside it c.w (a stopped run's undo list ends so: that record's "
      "file was not changed)";
  const std::vector<Case> cases = {
      {"an editor's list", "\xEF\xBB\xBF" "a.wma\tA\r\n\r\nb.wma\tB\r\n\r\n", false, 2, ""},
      {"no line feed at the end", "a.wma\tA\nb.wma\tB\nc.wma\tC", false, 2,
       left_out + no_line_feed},
      {"no line feed at the end, after a blank line", "a.wma\tA\n\nb.wma\tB\nc.wma\tC", false,
       2, "refused: record 3 of the list (line 4) is left out: " + no_line_feed},
      {"cut inside the last record", "a.wma\tA\nb.wma\tB\nc.w", false, 2, left_out + cut},
      {"NUL form, no NUL at the end", Bytes("a.wma\0A\0b.wma\0B\0c.wma\0C"), true, 2,
       left_out +
           "its title has no NUL after it, as in a list cut short c.wma (where the list was not "
           "cut, end it with a NUL)"},
      {"NUL form, cut inside the last record", Bytes("a.wma\0A\0b.wma\0B\0c.w"), true, 2,
       left_out + cut},
      {"nothing but a cut record", "c.wma\tC", false, 0,
       "refused: record 1 of the list is left out: " + no_line_feed},
  };
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  FakeShell shell({}, {u"a.wma", u"b.wma", u"c.wma"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording::Start(script);
    shell.told.clear();
    shell.list = c.list;
    const HRESULT status =
        RunPosix(c.null_separated ? std::vector<std::u16string>{u"--apply", u"-0"}
                                  : std::vector<std::u16string>{u"--apply"},
                 shell);
    EXPECT_EQ(status, c.told.empty() ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    EXPECT_EQ(recording::Operations(), Group(c.stored));
    // What follows the read of the list, the run's own set-up aside.
    std::erase(shell.told, "catch stop signals");
    ASSERT_GE(shell.told.size(), 2u);
    EXPECT_EQ(shell.told[1], c.told.empty() ? "record: a.wma after GetAttributeByName" : c.told);
  }

  // A file that fails comes first in the list's order.
  script.flush_status = NS_E_FILE_WRITE;
  recording::Start(script);
  shell.list = "a.wma\tA\nc.wma\tC";
  EXPECT_EQ(RunPosix({u"--apply"}, shell), NS_E_FILE_WRITE);
}

// A file that fails is told and the rest go on; the status is the first
// failure's. A record the shell cannot write for a file leaves that file
// unchanged; standard output failing stops the run, as no later change could
// be undone.
TEST(ApplyCommand, GoesOnPastFailedFilesAndStopsWhereTheUndoListCannotBeWritten) {
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  script.flush_status = NS_E_FILE_WRITE;
  recording::Start(script);
  FakeShell shell({}, {u"a.wma", u"b.wma"});
  shell.list = "a.wma\tA\nb.wma\tB\n";
  EXPECT_EQ(RunPosix({u"--apply"}, shell), NS_E_FILE_WRITE);
  EXPECT_EQ(recording::Operations(), Group(2));
  EXPECT_EQ(shell.told[5], "failed: a.wma C00D0018");
  EXPECT_EQ(shell.told[6], "failed: b.wma C00D0018");
  EXPECT_EQ(shell.told.back(), "summary: 0 changed, 0 unchanged, 2 failed");

  const std::vector<std::string> to_the_record = {"WMCreateEditor", "Open", "QueryInterface",
                                                  "GetAttributeByName", "GetAttributeByName",
                                                  "Release", "Release"};
  script.flush_status = S_OK;
  recording::Start(script);
  shell.told.clear();
  shell.record_status = E_INVALIDARG;  // the shell told why
  EXPECT_EQ(RunPosix({u"--apply"}, shell), E_INVALIDARG);
  EXPECT_EQ(recording::Operations(), Repeated(to_the_record, 2));
  // The list read, the signals caught, two records refused, the summary.
  EXPECT_EQ(shell.told.size(), 5u);

  recording::Start(script);
  shell.told.clear();
  shell.record_status = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  EXPECT_EQ(RunPosix({u"--apply"}, shell), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_EQ(recording::Operations(), to_the_record);
  EXPECT_EQ(shell.told.size(), 4u);
}

// Only a file whose title changes has a record. Where the records go is
// decided before the list is read: standard output, but never a terminal
// alone; the file --undo names, created once the list has passed its
// checks and before any file is opened; nowhere with --no-undo.
TEST(ApplyCommand, RecordsOnlyTheFilesItChangesWhereTheUndoListGoes) {
  struct Case {
    const char* name;
    std::vector<std::u16string> arguments;
    bool terminal;
    HRESULT undo_list_status;
    HRESULT status;
    std::vector<std::string> told;
    int changes;  // SetAttribute calls
  };
  const std::string summary = "summary: 1 changed, 1 unchanged, 0 failed";
  const std::string record = "record: b.wma after GetAttributeByName";
  const HRESULT exists = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  const std::vector<Case> cases = {
      {"standard output", {u"--apply"}, false, S_OK, S_OK,
       {"read list: ", "catch stop signals", record, "durable", "flush file systems", summary}, 1},
      {"a terminal alone", {u"--apply"}, true, S_OK, E_INVALIDARG,
       {"refused: the undo list would go to the terminal, which cannot give it back  (give "
        "--undo FILE to keep it, or --no-undo to go without one)"}, 0},
      {"a file", {u"--apply", u"--undo", u"u"}, true, S_OK, S_OK,
       {"read list: ", "create undo list: u", "catch stop signals", record, "durable",
        "flush file systems", summary}, 1},
      {"a file that exists", {u"--apply", u"--undo", u"u"}, false, exists, exists,
       {"read list: ", "create undo list: u"}, 0},
      {"none", {u"--apply", u"--no-undo"}, true, S_OK, S_OK,
       {"read list: ", "catch stop signals", "flush file systems", summary}, 1},
  };
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording::Start(script);
    FakeShell shell({}, {u"a.wma", u"b.wma"});
    shell.list = "a.wma\tOld\nb.wma\tNew\n";
    shell.output_terminal = c.terminal;
    shell.undo_list_status = c.undo_list_status;
    EXPECT_EQ(RunPosix(c.arguments, shell), c.status);
    EXPECT_EQ(shell.told, c.told);
    EXPECT_EQ(std::ranges::count(recording::Operations(), "SetAttribute"), c.changes);
    if (c.changes == 0) {
      EXPECT_EQ(std::ranges::count(recording::Operations(), "Open"), 0);
    }
  }
}

// A signal to stop is taken before the next file is opened: the files whose
// records are out change (the group read so far), then the run ends with a
// line naming the signal, the last record read and what it did, and
// ERROR_CANCELLED where no file failed before.
TEST(ApplyCommand, StopsBetweenFilesAfterChangingThoseWhoseRecordsAreOut) {
  struct Case {
    const char* name;
    std::size_t descriptor_limit;
    std::vector<std::string> operations;
  };
  const std::vector<Case> cases = {
      {"in one group", 1024, Group(2)},
      {"in groups of one", 3, Joined({Group(1), Group(1)})},
  };
  recording::Script script;
  script.stored_value = Utf16Bytes(u"Old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording::Start(script);
    FakeShell shell({}, {u"a.wma", u"b.wma", u"c.wma", u"d.wma"});
    shell.list = "a.wma\tA\nb.wma\tB\nc.wma\tC\nd.wma\tD\n";
    shell.descriptor_limit = c.descriptor_limit;
    shell.stop_after = 2;
    EXPECT_EQ(RunPosix({u"--apply"}, shell), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    EXPECT_EQ(recording::Operations(), c.operations);
    EXPECT_EQ(shell.told.back(),
              "refused: stopped by SIGTERM after record 2 of 4: 2 changed, 0 unchanged, 0 "
              "failed  (run the same list again to go on)");
  }

  // A failure before the stop is the run's status.
  FakeShell shell({}, {u"b.wma"});
  shell.list = "a.wma\tA\nb.wma\tB\nc.wma\tC\n";
  shell.stop_after = 2;
  script.flush_status = NS_E_FILE_WRITE;
  recording::Start(script);
  EXPECT_EQ(RunPosix({u"--apply"}, shell), NS_E_FILE_WRITE);
  EXPECT_EQ(shell.told.back(),
            "refused: stopped by SIGTERM after record 2 of 3: 0 changed, 0 unchanged, 2 failed  "
            "(run the same list again to go on)");
}

}  // namespace
