// The asftitle program end to end on small files of our own: what it prints
// (on a terminal and elsewhere), the query, how it takes its arguments, what
// it refuses, and how the file is written.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "asf_builder.h"
#include "files.h"
#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
// What a synthetic file holds (the builder's description of one).
using Fixture = asftest::FileLayout;
using e2e::ProcessResult;

constexpr int kInvalidArgumentExit = 0x57;  // low byte of E_INVALIDARG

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
        ArgumentCase{"leading_dash", "-x.wma", "./-x.wma", "-n --version"},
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
  EXPECT_EQ(result.err, "usage: asftitle FILE [TITLE]\n");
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
  } cases[] = {
      {"text", asf::Bytes{'n', 'o', 't', ' ', 'a', 's', 'f', '\n'}, 249},  // ASF_E_NOHEADEROBJECT
      {"empty", asf::Bytes{}, 249},
      {"truncated_header", truncated, 226},             // ASF_E_INVALIDHEADER
      {"no_data_object", no_data_object, 250},          // ASF_E_NODATAOBJECT
      {"no_file_properties", no_file_properties, 253},  // ASF_E_NOFILEPROPS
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
  } cases[] = {
      {"missing_file", folder.path() / "missing.wma", 2},
      {"missing_folder", folder.path() / "missing" / "song.wma", 3},
      {"folder", folder.path() / "album.wma", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& argv : RetitleAndQuery(c.path)) {
      SCOPED_TRACE(argv.size() == 2 ? "query" : "retitle");
      const ProcessResult result = e2e::Run(argv, {"LC_ALL=C.UTF-8"});
      EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"album.wma"});
  EXPECT_TRUE(fs::is_empty(folder.path() / "album.wma"));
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
