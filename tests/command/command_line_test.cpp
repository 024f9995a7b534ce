// How a command line is read: the specified contract (Windows) and the POSIX
// conventions, each a table of argument lists and what they ask for; and
// what the POSIX command tells its shell when a run fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "recording_runtime.h"
#include "title_command.h"

namespace {

using Action = CommandLine::Action;

// A shell whose file system holds the files named, some of them ASF; it
// records what it is told.
class FakeShell final : public platform::Shell {
 public:
  FakeShell(std::set<std::u16string> files, std::set<std::u16string> asf_files)
      : files_(std::move(files)), asf_files_(std::move(asf_files)) {}

  bool Exists(platform::Text path) const override {
    return files_.contains(std::u16string(path)) || IsAsfFile(path);
  }
  bool IsAsfFile(platform::Text path) const override {
    return asf_files_.contains(std::u16string(path));
  }
  void Refused(std::string_view words, platform::Text culprit) const override {
    told.push_back("refused: " + std::string(words) + " " + Ascii(culprit));
  }
  void Failed(platform::Text file, HRESULT status) const override {
    char value[16];
    std::snprintf(value, sizeof value, "%08X", static_cast<unsigned>(status));
    told.push_back("failed: " + Ascii(file) + " " + value);
  }
  bool ListRecord(platform::Text file, const BYTE*, std::size_t, bool) const override {
    told.push_back("record: " + Ascii(file));
    return true;
  }

  mutable std::vector<std::string> told;

 private:
  static std::string Ascii(platform::Text text) { return std::string(text.begin(), text.end()); }
  std::set<std::u16string> files_;
  std::set<std::u16string> asf_files_;
};

struct Parsed {
  Action action;
  std::vector<std::u16string> files;
  std::u16string title;
  bool null_separated;
  std::u16string culprit;
};

Parsed Parse(std::vector<std::u16string> arguments, const platform::Shell* shell) {
  arguments.insert(arguments.begin(), u"asftitle");
  std::vector<WCHAR*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  const CommandLine line =
      shell != nullptr ? ParsePosix(argc, argv.data(), *shell) : ParseSpecified(argc, argv.data());
  return {line.action, std::vector<std::u16string>(line.files.begin(), line.files.end()),
          std::u16string(line.title), line.null_separated, std::u16string(line.culprit)};
}

struct ParseCase {
  const char* name;
  std::vector<std::u16string> arguments;
  Action action;
  std::vector<std::u16string> files = {};
  std::u16string title = u"";
  std::u16string culprit = u"";
  bool null_separated = false;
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
      {"unknown option as the title", {u"a.wma", u"-n"}, Action::kRefused, {}, u"", u"-n"},
      {"unknown option first", {u"--frobnicate", u"a.wma"}, Action::kRefused, {}, u"",
       u"--frobnicate"},
      {"no operand", {}, Action::kRefused},
      {"only --", {u"--"}, Action::kRefused},
      // Options wherever they stand before --.
      {"help after the file", {u"a.wma", u"--help"}, Action::kHelp},
      {"-h", {u"-h"}, Action::kHelp},
      {"help beside an unknown option", {u"-n", u"--help"}, Action::kHelp},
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
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.arguments, &kFolder);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.files, c.files);
    EXPECT_EQ(parsed.title, c.title);
    EXPECT_EQ(parsed.culprit, c.culprit);
    EXPECT_EQ(parsed.null_separated, c.null_separated);
  }
}

// Windows keeps the contract: FILE and TITLE by position, the rest ignored.
TEST(SpecifiedCommandLine, TakesArgumentsByPositionAndIgnoresTheRest) {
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
// the same calls as the specified run makes; a slip is refused before the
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

}  // namespace
