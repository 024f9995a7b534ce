// The asftitle program end to end on small files of our own: what it prints
// (on a terminal and elsewhere), the query, how it takes its arguments, what
// it refuses, and how the file is written.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "asf_builder.h"
#include "e2e_support.h"
#include "files.h"
#include "samples.h"
#include "skip.h"

namespace {

namespace fs = std::filesystem;
// What a synthetic file holds (the builder's description of one).
using Fixture = asftest::FileLayout;
using e2e::ProcessResult;

constexpr int kInvalidArgumentExit = 0x57;  // low byte of E_INVALIDARG
const std::string kUsage =
    "usage: asftitle [LINKS] [--] FILE [TITLE] | --list [-0] [--] FILE... |"
    " --apply [-0] [-n] [LINKS] [--undo FILE | --no-undo] [LIST]\n";

Fixture Titled(std::u16string_view title) {
  Fixture fixture;
  fixture.content_description = asftest::ContentFields(title, u"Some author");
  return fixture;
}

fs::path WriteFixture(const fs::path& path, const Fixture& fixture) {
  asftest::WriteFileBytes(path, asftest::BuildFile(fixture));
  return path;
}

std::string StoredTitle(const fs::path& path) {
  const auto title = e2e::ReadHeaderFacts(asftest::ReadFileBytes(path)).title;
  return title.value_or("<no Content Description>");
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// --- What the program prints -------------------------------------------------

struct PrintCase {
  const char* name;
  std::optional<std::u16string> stored;  // nothing: no Content Description
  const char* locale;
  std::string printed;  // the line expected on standard output
  std::string new_title;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class PrintsOldTitle : public testing::TestWithParam<PrintCase> {};

TEST_P(PrintsOldTitle, ThenStoresAndPrintsTheNewOne) {
  const PrintCase& c = GetParam();
  asftest::TempDir folder;
  Fixture fixture = Titled(c.stored.value_or(u""));
  if (!c.stored) fixture.content_description.reset();
  const fs::path file = WriteFixture(folder.path() / "song.wma", fixture);
  const asf::Bytes original = asftest::ReadFileBytes(file);

  const ProcessResult first = e2e::RunAsftitle(file, c.new_title, c.locale);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, c.printed);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(StoredTitle(file), c.new_title);
  e2e::ExpectMediaKeptAndSizesRight(original, asftest::ReadFileBytes(file), c.name);

  const ProcessResult second = e2e::RunAsftitle(file, "again");
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, c.new_title + "\n");
}

// In the C locale U+0000..U+00FF come out as the byte of the same value and
// anything else as "?", each half of a surrogate pair on its own.
INSTANTIATE_TEST_SUITE_P(
    Titles, PrintsOldTitle,
    testing::Values(
        PrintCase{"ascii", u"Plain title", "C.UTF-8", "Plain title\n", "Café déjà vu"},
        PrintCase{"accented", u"Café déjà vu", "C.UTF-8", "Café déjà vu\n", "東京の夜"},
        PrintCase{"cjk", u"東京の夜", "C.UTF-8", "東京の夜\n", "Night 🌙"},
        PrintCase{"emoji", u"Night 🌙", "C.UTF-8", "Night 🌙\n", "Plain title"},
        PrintCase{"latin1_in_c_locale", u"Café ÿ", "C", "Caf\xE9 \xFF\n", "Plain"},
        PrintCase{"cjk_in_c_locale", u"東京 x", "C", "?? x\n", "Plain"},
        PrintCase{"emoji_in_c_locale", u"Night 🌙", "C", "Night ??\n", "Plain"},
        PrintCase{"empty_title", u"", "C.UTF-8", "\n", "Now titled"},
        PrintCase{"no_content_description", std::nullopt, "C.UTF-8", "\n", "Now titled"},
        PrintCase{"to_empty_title", u"Had a title", "C.UTF-8", "Had a title\n", ""}),
    [](const testing::TestParamInfo<PrintCase>& param_info) { return param_info.param.name; });

// A stored title is outside input. On a terminal its control characters
// print as "?", so an escape sequence in it cannot act on the screen; through
// a pipe or into a file the stored text comes out as it is.
TEST(PrintsOldTitle, ControlCharactersShowAsQuestionMarksOnATerminalOnly) {
  struct Case {
    const char* name;
    std::u16string stored;
    const char* locale;
    std::string on_terminal;
    std::string elsewhere;  // through a pipe and into a file
  };
  const std::vector<Case> cases = {
      {"escape_sequences", u"\x1B]0;owned\x07Song\x1B[2J", "C.UTF-8", "?]0;owned?Song?[2J\n",
       "\x1B]0;owned\x07Song\x1B[2J\n"},
      {"tab_line_feed_return", u"a\tb\nc\rd\x01", "C.UTF-8", "a?b?c?d?\n", "a\tb\nc\rd\x01\n"},
      {"delete_and_c1", u"x\x7F\x9B" "31m\x85y", "C.UTF-8", "x??31m?y\n",
       "x\x7F\xC2\x9B" "31m\xC2\x85y\n"},
      {"c1_in_c_locale", u"x\x9B\x9Fy\xA0", "C", "x??y\xA0\n", "x\x9B\x9Fy\xA0\n"},
      {"printable_kept", u"Caf\u00E9 \u6771\u4EAC \U0001F319", "C.UTF-8",
       "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8C\x99\n",
       "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8C\x99\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::TempDir folder;
    const fs::path file = WriteFixture(folder.path() / "song.wma", Titled(c.stored));
    const std::vector<std::string> locale = {std::string("LC_ALL=") + c.locale};

    const ProcessResult terminal = e2e::RunOnTerminal({e2e::AsftitleBinary(), file}, locale);
    EXPECT_EQ(terminal.exit_code, 0) << terminal.err;
    EXPECT_EQ(terminal.out, c.on_terminal);

    const ProcessResult pipe =
        e2e::Run({"/bin/sh", "-c", "\"$0\" \"$1\" | cat", e2e::AsftitleBinary(), file}, locale);
    EXPECT_EQ(pipe.exit_code, 0) << pipe.err;
    EXPECT_EQ(pipe.out, c.elsewhere);

    const ProcessResult into_file = e2e::Run({e2e::AsftitleBinary(), file}, locale);
    EXPECT_EQ(into_file.exit_code, 0) << into_file.err;
    EXPECT_EQ(into_file.out, c.elsewhere);
  }
}

// --- The query: a file name alone -----------------------------------------------

struct Timestamps {
  timespec modified;
  timespec changed;
};

Timestamps TimestampsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return {info.st_mtim, info.st_ctim};
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// With the file name alone the program prints the title and changes nothing:
// not the bytes, not the timestamps, not the folder, whether or not a new
// title would fit in place.
TEST(Query, PrintsTheTitleAndLeavesTheFileAsItWas) {
  for (const bool padding : {false, true}) {
    SCOPED_TRACE(padding ? "with padding" : "without padding");
    asftest::TempDir folder;
    Fixture fixture = Titled(u"Caf\u00E9 title");
    if (padding) fixture.top_padding_size = 1024;
    const fs::path file = WriteFixture(folder.path() / "song.wma", fixture);
    const timespec long_ago[2] = {{978307200, 123456789}, {978307200, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
    const asf::Bytes original = asftest::ReadFileBytes(file);
    const Timestamps before = TimestampsOf(file);

    const ProcessResult result = e2e::Run({e2e::AsftitleBinary(), file}, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Caf\u00E9 title\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(asftest::ReadFileBytes(file), original);
    const Timestamps after = TimestampsOf(file);
    EXPECT_TRUE(after.modified == before.modified);
    EXPECT_TRUE(after.changed == before.changed);
    EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"song.wma"});
  }
}

// --- Arguments as the shell passes them ---------------------------------------

struct ArgumentCase {
  const char* name;
  std::string file_name;  // created in a fresh folder
  std::string given_path;  // as passed, relative to that folder; empty: absolute
  std::string new_title;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class TakesArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(TakesArguments, OpensTheFileAndStoresTheTitleAsGiven) {
  const ArgumentCase& c = GetParam();
  asftest::TempDir folder;
  const fs::path file = WriteFixture(folder.path() / c.file_name, Titled(u"Old"));

  const std::string given = c.given_path.empty() ? file.string() : c.given_path;
  const ProcessResult result =
      e2e::Run({e2e::AsftitleBinary(), given, c.new_title}, {"LC_ALL=C.UTF-8"}, folder.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Old\n");
  EXPECT_EQ(StoredTitle(file), c.new_title);
  // The file keeps its name and nothing is left beside it.
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{c.file_name});
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, TakesArguments,
    testing::Values(
        ArgumentCase{"spaces", "my  song.wma", "my  song.wma", "a title  with spaces "},
        ArgumentCase{"quotes", "say \"hi\" 'x'.wma", "say \"hi\" 'x'.wma", "\"quoted\" 'too'"},
        ArgumentCase{"leading_dash", "-x.wma", "./-x.wma", "a title -n --version"},
        ArgumentCase{"backslashes", "a\\b.wma", "a\\b.wma", "C:\\Music\\ \\\""},
        // A file name that is not UTF-8 (Latin-1 é) must still be found.
        ArgumentCase{"non_utf8_file_name", "caf\xE9.wma", "caf\xE9.wma", "Café"},
        ArgumentCase{"absolute_path", "song.wma", "", "Absolute"}),
    [](const testing::TestParamInfo<ArgumentCase>& param_info) { return param_info.param.name; });

// --- What it refuses ------------------------------------------------------------

// Latin-1 text, a stray byte, an overlong "/", an encoded surrogate, and a
// code point past U+10FFFF.
TEST(RefusesTitle, NotValidUtf8LeavesTheFileByteIdentical) {
  for (const std::string title :
       {"caf\xE9", "\xFF", "\xC0\xAF", "\xED\xA0\x80", "ok\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(title));
    asftest::TempDir folder;
    const fs::path file = WriteFixture(folder.path() / "song.wma", Titled(u"Old"));
    const asf::Bytes original = asftest::ReadFileBytes(file);

    const ProcessResult result = e2e::RunAsftitle(file, title);
    EXPECT_EQ(result.exit_code, kInvalidArgumentExit);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
    EXPECT_EQ(asftest::ReadFileBytes(file), original);
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  for (const std::string option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const ProcessResult result = e2e::Run({e2e::AsftitleBinary(), option}, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLine, NoArgumentsPrintUsageOnStandardError) {
  const ProcessResult result = e2e::Run({e2e::AsftitleBinary()}, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(result.exit_code, kInvalidArgumentExit);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kUsage);
}

// --- Slips: an argument list that is not what the user meant ------------------

// What a slip gives: a.wma, b.wma and c.wma are ASF files in the folder; "F"
// stands for a.wma. Each run is refused before a file is opened, or does
// what the row says, and no other file changes.
struct SlipCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_code;
  std::string out;             // "HELP" and "VERSION": the option's answer
  std::string err_first_line;  // empty: nothing on standard error
  std::string title_of_a;      // a.wma's title after the run
};

TEST(CommandLine, SlipsNeverRetitleAFile) {
  const ProcessResult help = e2e::Run({e2e::AsftitleBinary(), "--help"}, {"LC_ALL=C.UTF-8"});
  const ProcessResult version =
      e2e::Run({e2e::AsftitleBinary(), "--version"}, {"LC_ALL=C.UTF-8"});
  const std::vector<SlipCase> cases = {
      {"wildcard with 2 files", {"a.wma", "b.wma"}, kInvalidArgumentExit, "",
       "asftitle: the TITLE names an ASF file (a wildcard that matched two files?): b.wma",
       "Old a"},
      {"wildcard with 3 files", {"a.wma", "b.wma", "c.wma"}, kInvalidArgumentExit, "",
       "asftitle: an argument beyond FILE and TITLE (a wildcard that matched several files?): "
       "c.wma",
       "Old a"},
      {"F --help", {"a.wma", "--help"}, 0, "HELP", "", "Old a"},
      {"F --version", {"a.wma", "--version"}, 0, "VERSION", "", "Old a"},
      {"F -q", {"a.wma", "-q"}, kInvalidArgumentExit, "",
       "asftitle: unknown option: -q (a title that starts with \"-\" goes after \"--\": "
       "asftitle -- FILE TITLE)",
       "Old a"},
      {"F -n", {"a.wma", "-n"}, kInvalidArgumentExit, "",
       "asftitle: -n (--dry-run) goes with --apply (a title that starts with \"-\" goes after "
       "\"--\": asftitle -- FILE TITLE)",
       "Old a"},
      {"-h", {"-h"}, 0, "HELP", "", "Old a"},
      {"-V after --list", {"--list", "a.wma", "-V"}, 0, "VERSION", "", "Old a"},
      {"--list without a file", {"--list"}, kInvalidArgumentExit, "",
       "asftitle: --list needs at least one FILE", "Old a"},
      {"-0 without --list", {"-0", "a.wma"}, kInvalidArgumentExit, "",
       "asftitle: -0 (--null) goes with --list or --apply", "Old a"},
      // What is meant is done.
      {"-- F", {"--", "a.wma"}, 0, "Old a\n", "", "Old a"},
      {"-- F -n", {"--", "a.wma", "-n"}, 0, "Old a\n", "", "-n"},
      {"F -- --help", {"a.wma", "--", "--help"}, 0, "Old a\n", "", "--help"},
  };
  for (const SlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::TempDir folder;
    std::vector<asf::Bytes> originals;
    for (const char* name : {"a.wma", "b.wma", "c.wma"}) {
      const std::u16string title = std::u16string(u"Old ") + static_cast<char16_t>(name[0]);
      WriteFixture(folder.path() / name, Titled(title));
      originals.push_back(asftest::ReadFileBytes(folder.path() / name));
    }
    std::vector<std::string> argv = {e2e::AsftitleBinary()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());

    const ProcessResult result = e2e::Run(argv, {"LC_ALL=C.UTF-8"}, folder.path());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out == "HELP" ? help.out : c.out == "VERSION" ? version.out : c.out);
    if (c.err_first_line.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.err, c.err_first_line + "\n" + kUsage);
    }
    EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), c.title_of_a);
    if (c.title_of_a == "Old a") {
      EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "a.wma"), originals[0]);
    }
    EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "b.wma"), originals[1]);
    EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "c.wma"), originals[2]);
  }
}

// A TITLE that names a FIFO, a link to one, or a device is a title: the
// check for an ASF file looks at it without opening it, so a writer waiting
// on the FIFO stays waiting and the device sees no open.
TEST(CommandLine, ATitleNamingAFifoOrADeviceIsStoredWithoutOpeningIt) {
  asftest::TempDir folder;
  const fs::path fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("fifo", folder.path() / "fifo-link");
  // A device node of its own, so that no other program's opens of /dev/null
  // reach the watch.
  const bool device = ::mknod((folder.path() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  WriteFixture(folder.path() / "a.wma", Titled(u"Old"));

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for a reader
    ::_exit(fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : 1);
  }
  std::vector<std::string> titles = {"fifo", "fifo-link"};
  if (device) titles.push_back("null");
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (folder.path() / title).c_str(), IN_OPEN), 0);
    const ProcessResult result =
        e2e::Run({e2e::AsftitleBinary(), "a.wma", title}, {"LC_ALL=C.UTF-8"}, folder.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), title);
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the title was opened";
    ::close(watch);
  }
  ::usleep(100'000);  // time enough for a released writer to end
  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the FIFO's writer was released";
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets it end
  ::waitpid(writer, &status, 0);
  if (reader >= 0) ::close(reader);
  if (!device) ASFTEST_SKIP() << "no device node could be made here (it takes root)";
}

// /dev/stdin as FILE names what standard input is, as the system finds it
// through /proc/self/fd/0: a pipe is not a regular file (29), not a missing
// one; a file is read.
TEST(CommandLine, DevStdinNamesWhatStandardInputIs) {
  asftest::TempDir folder;
  WriteFixture(folder.path() / "a.wma", Titled(u"Old"));
  struct Case {
    const char* name;
    const char* command;  // $0: the program
    int exit_code;
    const char* out;
    const char* err;
  } const cases[] = {
      {"a pipe", "printf x | \"$0\" /dev/stdin", 29, "",
       "asftitle: /dev/stdin: not a regular file (NS_E_FILE_OPEN_FAILED, 0xC00D001D)\n"},
      {"a file", "\"$0\" /dev/stdin < a.wma", 0, "Old\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = e2e::Run({"/bin/sh", "-c", c.command, e2e::AsftitleBinary()},
                                          {"LC_ALL=C.UTF-8"}, folder.path());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// A file whose name begins with "-": after "--", and without it where the
// file exists; an unknown option that names no file is refused.
TEST(CommandLine, AFileNamedLikeAnOptionIsRetitledAfterDoubleDashOrWhereItExists) {
  for (const bool double_dash : {true, false}) {
    SCOPED_TRACE(double_dash ? "after --" : "alone");
    asftest::TempDir folder;
    WriteFixture(folder.path() / "-x", Titled(u"Old"));
    std::vector<std::string> argv = {e2e::AsftitleBinary(), "-x", "New"};
    if (double_dash) argv.insert(argv.begin() + 1, "--");
    const ProcessResult result = e2e::Run(argv, {"LC_ALL=C.UTF-8"}, folder.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Old\n");
    EXPECT_EQ(StoredTitle(folder.path() / "-x"), "New");
  }
  asftest::TempDir folder;
  const ProcessResult result =
      e2e::Run({e2e::AsftitleBinary(), "-y", "New"}, {"LC_ALL=C.UTF-8"}, folder.path());
  EXPECT_EQ(result.exit_code, kInvalidArgumentExit);
  EXPECT_EQ(result.err, "asftitle: unknown option: -y\n" + kUsage);
}

// The argument lists of a run that retitles and of a query: what fails in
// the reads fails the same way in both.
std::vector<std::vector<std::string>> RetitleAndQuery(const fs::path& file) {
  return {{e2e::AsftitleBinary(), file, "New"}, {e2e::AsftitleBinary(), file}};
}

// A file that cannot be read as ASF fails the title read: nothing is printed,
// the exit code is the one documented for the fault, and the file stays as
// it was.
TEST(CommandLine, FileThatCannotBeReadFailsAndStaysUnchanged) {
  const asf::Bytes good = asftest::BuildFile(Titled(u"Old"));
  asf::Bytes truncated = good;
  truncated.resize(asftest::HeaderSizeOf(good) - 10);
  asf::Bytes no_data_object = good;
  no_data_object[asftest::HeaderSizeOf(good)] ^= 0xFF;
  asf::Bytes no_file_properties = good;
  no_file_properties[*asftest::FindGuid(good, asftest::guid_text::kFileProperties)] ^= 0xFF;

  const struct {
    const char* name;
    asf::Bytes bytes;
    int exit_code;
    std::string cause;  // on standard error, after the file's name
  } cases[] = {
      {"text", asf::Bytes{'n', 'o', 't', ' ', 'a', 's', 'f', '\n'}, 249,
       "not an ASF file (ASF_E_NOHEADEROBJECT, 0xC00D07F9)"},
      {"empty", asf::Bytes{}, 249, "not an ASF file (ASF_E_NOHEADEROBJECT, 0xC00D07F9)"},
      {"truncated_header", truncated, 226,
       "the ASF header is cut short or malformed (ASF_E_INVALIDHEADER, 0xC00D07E2)"},
      {"no_data_object", no_data_object, 250,
       "no Data object after the ASF header (ASF_E_NODATAOBJECT, 0xC00D07FA)"},
      {"no_file_properties", no_file_properties, 253,
       "the ASF header has no File Properties object (ASF_E_NOFILEPROPS, 0xC00D07FD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::TempDir folder;
    const fs::path file = folder.path() / "song.wma";
    asftest::WriteFileBytes(file, c.bytes);
    for (const auto& argv : RetitleAndQuery(file)) {
      SCOPED_TRACE(argv.size() == 2 ? "query" : "retitle");
      const ProcessResult result = e2e::Run(argv, {"LC_ALL=C.UTF-8"});
      EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "asftitle: " + file.string() + ": " + c.cause + "\n");
      EXPECT_EQ(asftest::ReadFileBytes(file), c.bytes);
      EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"song.wma"});
    }
  }
}

TEST(CommandLine, PathThatIsNoFileFails) {
  asftest::TempDir folder;
  fs::create_directory(folder.path() / "album.wma");
  const struct {
    const char* name;
    fs::path path;
    int exit_code;
    std::string cause;
  } cases[] = {
      {"missing_file", folder.path() / "missing.wma", 2,
       "no such file (ERROR_FILE_NOT_FOUND, 0x80070002)"},
      {"missing_folder", folder.path() / "missing" / "song.wma", 3,
       "a folder on the path does not exist (ERROR_PATH_NOT_FOUND, 0x80070003)"},
      {"folder", folder.path() / "album.wma", 5,
       "a folder, not a file (E_ACCESSDENIED, 0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& argv : RetitleAndQuery(c.path)) {
      SCOPED_TRACE(argv.size() == 2 ? "query" : "retitle");
      const ProcessResult result = e2e::Run(argv, {"LC_ALL=C.UTF-8"});
      EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "asftitle: " + c.path.string() + ": " + c.cause + "\n");
    }
  }
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"album.wma"});
  EXPECT_TRUE(fs::is_empty(folder.path() / "album.wma"));
}

// --- Listing many files in one run ------------------------------------------------

// NUL-separated records: name, title, name, title...
std::vector<std::pair<std::string, std::string>> SplitNulRecords(const std::string& out) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\0', at);
    if (end == std::string::npos) break;
    fields.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> records;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) records.emplace_back(fields[i], fields[i + 1]);
  return records;
}

// Every real file's title as --list gives it is the line the query prints,
// in the line form and the NUL form alike.
TEST(List, GivesEachFileTheTitleItsQueryPrints) {
  const std::vector<fs::path> sources = asftest::SampleFiles();
  if (sources.empty()) ASFTEST_SKIP() << "no sample files (no sample folder, no ffmpeg)";
  asftest::TempDir folder;
  std::vector<std::string> names;
  for (const fs::path& source : sources) {
    names.push_back(source.filename().string());
    fs::copy_file(source, folder.path() / names.back(), fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> argv = {e2e::AsftitleBinary(), "--list", "-0"};
  argv.insert(argv.end(), names.begin(), names.end());
  const ProcessResult listed = e2e::Run(argv, {"LC_ALL=C.UTF-8"}, folder.path());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  const auto records = SplitNulRecords(listed.out);
  ASSERT_EQ(records.size(), names.size());

  std::string lines;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const ProcessResult query =
        e2e::Run({e2e::AsftitleBinary(), names[i]}, {"LC_ALL=C.UTF-8"}, folder.path());
    ASSERT_EQ(query.exit_code, 0) << query.err;
    EXPECT_EQ(records[i].first, names[i]);
    EXPECT_EQ(records[i].second + "\n", query.out);
    lines += names[i] + "\t" + query.out;
  }
  argv.erase(argv.begin() + 2);  // the line form
  const ProcessResult line_form = e2e::Run(argv, {"LC_ALL=C.UTF-8"}, folder.path());
  EXPECT_EQ(line_form.exit_code, 0) << line_form.err;
  EXPECT_EQ(line_form.out, lines);
}

// A listing reads: no file is opened for writing (inotify sees every close
// of a file that was), and none changes.
TEST(List, NeverOpensAFileForWriting) {
  asftest::TempDir folder;
  Fixture padded = Titled(u"Padded");
  padded.top_padding_size = 1024;
  WriteFixture(folder.path() / "a.wma", Titled(u"Plain"));
  WriteFixture(folder.path() / "b.wma", padded);
  const asf::Bytes a = asftest::ReadFileBytes(folder.path() / "a.wma");
  const asf::Bytes b = asftest::ReadFileBytes(folder.path() / "b.wma");

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(),
                                IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_CREATE),
            0);
  const ProcessResult result = e2e::Run({e2e::AsftitleBinary(), "--list", "a.wma", "b.wma"},
                                        {"LC_ALL=C.UTF-8"}, folder.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "a.wma\tPlain\nb.wma\tPadded\n");

  alignas(inotify_event) char events[4096];
  const ssize_t length = ::read(watch, events, sizeof events);
  ::close(watch);
  int closed_after_reading = 0;
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    EXPECT_EQ(event->mask & (IN_CLOSE_WRITE | IN_CREATE), 0u) << event->name;
    if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++closed_after_reading;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_GE(closed_after_reading, 2);
  EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "a.wma"), a);
  EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "b.wma"), b);
}

// A file that fails gets its line on standard error and the listing goes
// on; the status is the first failure's. A name or title holding a tab or a
// line feed cannot be split from the line form, so it is refused there and
// listed in the NUL form.
TEST(List, GoesOnPastFilesThatFailAndRefusesRecordsItCouldNotSplit) {
  asftest::TempDir folder;
  WriteFixture(folder.path() / "a.wma", Titled(u"First"));
  asftest::WriteFileBytes(folder.path() / "text.wma", asf::Bytes{'n', 'o', 't'});
  WriteFixture(folder.path() / "tab.wma", Titled(u"Tab\there"));
  WriteFixture(folder.path() / "z.wma", Titled(u"Last"));
  const std::vector<std::string> files = {"a.wma", "missing.wma", "text.wma", "tab.wma", "z.wma"};

  std::vector<std::string> argv = {e2e::AsftitleBinary(), "--list", "--"};
  argv.insert(argv.end(), files.begin(), files.end());
  const ProcessResult lines = e2e::Run(argv, {"LC_ALL=C.UTF-8"}, folder.path());
  EXPECT_EQ(lines.exit_code, 2);  // ERROR_FILE_NOT_FOUND, the first failure
  EXPECT_EQ(lines.out, "a.wma\tFirst\nz.wma\tLast\n");
  EXPECT_EQ(lines.err,
            "asftitle: missing.wma: no such file (ERROR_FILE_NOT_FOUND, 0x80070002)\n"
            "asftitle: text.wma: not an ASF file (ASF_E_NOHEADEROBJECT, 0xC00D07F9)\n"
            "asftitle: a tab or line feed in the name or the title (list with -0): tab.wma\n");

  argv.insert(argv.begin() + 1, "--null");
  const ProcessResult nul = e2e::Run(argv, {"LC_ALL=C.UTF-8"}, folder.path());
  EXPECT_EQ(nul.exit_code, 2);
  EXPECT_EQ(nul.out, std::string("a.wma\0First\0tab.wma\0Tab\there\0z.wma\0Last\0", 40));
}

// A file name is outside input too. On a terminal its control characters
// print as "?" wherever it is printed, as a title's do: in a listing's
// record when standard output is the terminal, in a failure's line when
// standard error is; C1 controls whether a UTF-8 sequence holds one or a
// byte of its own is one. Elsewhere a failure's line cleans only what would
// break it (C0, DEL), and a record holds the name as it is.
TEST(List, ControlCharactersInNamesShowAsQuestionMarksOnATerminal) {
  struct Case {
    const char* name;
    std::string file;
    std::string on_terminal;
    std::string in_a_failure_elsewhere;
  };
  const std::vector<Case> cases = {
      {"C1 in UTF-8", "c1\xC2\x9B" "31m.wma", "c1?31m.wma", "c1\xC2\x9B" "31m.wma"},
      {"bytes that are C1", "raw\x9B" "31m\x85.wma", "raw?31m?.wma", "raw\x9B" "31m\x85.wma"},
      {"C0 and DEL", "esc\x1B[2J\x7F.wma", "esc?[2J?.wma", "esc?[2J?.wma"},
      {"UTF-8 whose bytes are 0x80..0x9F after a lead byte", "\xE6\x9D\xB1\xE4\xBA\xAC.wma",
       "\xE6\x9D\xB1\xE4\xBA\xAC.wma", "\xE6\x9D\xB1\xE4\xBA\xAC.wma"},
      // Characters whose code point's low byte is a control's, which no
      // code unit's byte may stand for.
      {"CJK: U+5909", "\xE5\xA4\x89.wma", "\xE5\xA4\x89.wma", "\xE5\xA4\x89.wma"},
      {"Latin Extended: U+0100, U+0109, U+017F", "\xC4\x80\xC4\x89\xC5\xBF.wma",
       "\xC4\x80\xC4\x89\xC5\xBF.wma", "\xC4\x80\xC4\x89\xC5\xBF.wma"},
      {"emoji: U+1F600", "\xF0\x9F\x98\x80.wma", "\xF0\x9F\x98\x80.wma", "\xF0\x9F\x98\x80.wma"},
  };
  const std::vector<std::string> locale = {"LC_ALL=C.UTF-8"};
  const std::string not_found = ": no such file (ERROR_FILE_NOT_FOUND, 0x80070002)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::TempDir folder;
    WriteFixture(folder.path() / c.file, Titled(u"Title"));
    const std::vector<std::string> list = {e2e::AsftitleBinary(), "--list", c.file};
    const ProcessResult listed = e2e::RunOnTerminal(list, locale, folder.path());
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, c.on_terminal + "\tTitle\n");
    EXPECT_EQ(e2e::Run(list, locale, folder.path()).out, c.file + "\tTitle\n");

    const std::vector<std::string> query = {e2e::AsftitleBinary(), "missing-" + c.file};
    const ProcessResult failed =
        e2e::RunOnTerminal(query, locale, folder.path(), e2e::Stream::kErrors);
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(failed.err, "asftitle: missing-" + c.on_terminal + not_found);
    EXPECT_EQ(e2e::Run(query, locale, folder.path()).err,
              "asftitle: missing-" + c.in_a_failure_elsewhere + not_found);
  }
  // A refusal's line, standard error on the terminal and the listing not.
  asftest::TempDir folder;
  WriteFixture(folder.path() / "tab\t\xC2\x9B.wma", Titled(u"Title"));
  const ProcessResult refused = e2e::RunOnTerminal(
      {e2e::AsftitleBinary(), "--list", "tab\t\xC2\x9B.wma"}, locale, folder.path(),
      e2e::Stream::kErrors);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "asftitle: a tab or line feed in the name or the title (list with -0): tab??.wma\n");
}

// --- How the file is written ------------------------------------------------------

struct LayoutCase {
  const char* name;
  Fixture fixture;
  bool in_place;  // expected for the first edit
};

Fixture TitledOld(void (*change)(Fixture&)) {
  Fixture fixture = Titled(u"Old");
  change(fixture);
  return fixture;
}

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class WritesTheFile : public testing::TestWithParam<LayoutCase> {};

// The first edit is in place when padding allows, else the header grows by
// whole blocks with padding in reserve; either way a second, longer title is
// then written in place.
TEST_P(WritesTheFile, InPlaceWhenPaddingAllowsElseWithReserve) {
  const LayoutCase& c = GetParam();
  asftest::TempDir folder;
  const fs::path file = WriteFixture(folder.path() / "song.wma", c.fixture);
  const asf::Bytes original = asftest::ReadFileBytes(file);
  const std::uint64_t inode = e2e::InodeOf(file);

  const ProcessResult first = e2e::RunAsftitle(file, "A somewhat longer title than before");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const asf::Bytes once = asftest::ReadFileBytes(file);
  e2e::ExpectMediaKeptAndSizesRight(original, once, "first edit");
  if (c.in_place) {
    EXPECT_EQ(e2e::InodeOf(file), inode);
    EXPECT_EQ(asftest::HeaderSizeOf(once), asftest::HeaderSizeOf(original));
  } else {
    EXPECT_GT(asftest::HeaderSizeOf(once), asftest::HeaderSizeOf(original));
  }

  const std::uint64_t inode_once = e2e::InodeOf(file);
  const ProcessResult second =
      e2e::RunAsftitle(file, "A title longer again, by some sixty characters or so, for sure");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const asf::Bytes twice = asftest::ReadFileBytes(file);
  e2e::ExpectMediaKeptAndSizesRight(original, twice, "second edit");
  EXPECT_EQ(e2e::InodeOf(file), inode_once);
  EXPECT_EQ(asftest::HeaderSizeOf(twice), asftest::HeaderSizeOf(once));
  EXPECT_EQ(StoredTitle(file), "A title longer again, by some sixty characters or so, for sure");
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"song.wma"});
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WritesTheFile,
    testing::Values(
        LayoutCase{"no_padding", Titled(u"Old"), false},
        LayoutCase{"padding_in_extension",
                   TitledOld([](Fixture& f) { f.extension_padding_size = 1024; }), true},
        LayoutCase{"padding_in_header",
                   TitledOld([](Fixture& f) { f.top_padding_size = 1024; }), true},
        LayoutCase{"no_content_description",
                   TitledOld([](Fixture& f) { f.content_description.reset(); }), false},
        LayoutCase{"stale_file_size", TitledOld([](Fixture& f) {
                     f.file_size_field = 123456;
                     f.extension_padding_size = 1024;
                   }),
                   true},
        LayoutCase{"broadcast", TitledOld([](Fixture& f) {
                     f.broadcast = true;
                     f.file_size_field = 0;
                   }),
                   false},
        LayoutCase{"index_after_data", TitledOld([](Fixture& f) { f.simple_index = true; }),
                   false}),
    [](const testing::TestParamInfo<LayoutCase>& param_info) { return param_info.param.name; });

// Without padding the file is replaced: the link's target, not the link.
TEST(WritesTheFile, ThroughASymbolicLinkTheLinkStaysALink) {
  asftest::TempDir folder;
  const fs::path target = WriteFixture(folder.path() / "song.wma", Titled(u"Old"));
  const fs::path link = folder.path() / "link.wma";
  fs::create_symlink("song.wma", link);

  const ProcessResult result = e2e::RunAsftitle(link, "Through the link");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Old\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("song.wma"));
  EXPECT_EQ(StoredTitle(target), "Through the link");
}

}  // namespace
