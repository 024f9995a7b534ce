/*
 * Runs TitleCommand in process against the recording runtime, then checks its HRESULT, its
 * standard output and error, and the exact calls it made to the runtime. Each test first calls
 * recording::Start with a Script that fixes what each runtime call returns, then runs RunCommand,
 * then reads recording::Operations and recording::Calls. The call log is global and only Start
 * clears it, so every test must Start before it runs or it sees the previous run's calls. The
 * cases cover a whole retitle, a query given no title, early failures and their statuses, which
 * status wins when several steps fail, and where the printed title is cut.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <optional>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include "recording_runtime.h"
#include "title_command.h"

namespace {

using recording::Script;

struct RunResult {
  HRESULT status;
  std::string out;
  std::string err;
};

// Builds argv from pointers into the strings of `arguments`, so `arguments` must outlive the call.
// Standard output and error are flushed before the capture ends, so that buffered bytes reach it.
RunResult RunCommand(std::vector<std::u16string> arguments) {
  std::vector<WCHAR*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // argc counts the arguments only; argv ends with a null pointer after them, as a C argv does.
  const HRESULT status = TitleCommand(static_cast<int>(arguments.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  RunResult result{status, testing::internal::GetCapturedStdout(),
                   testing::internal::GetCapturedStderr()};
  // The locale is process-wide, so it is reset after each run to keep a locale set during one test
  // out of the next.
  std::setlocale(LC_ALL, "C");
  return result;
}

// Little-endian UTF-16, low byte first: u"ab" gives {'a',0,'b',0}, plus {0,0} when with_null. So
// "Old title", 9 units, gives 18 bytes plus 2, which is 20.
std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool with_null = true) {
  std::vector<BYTE> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  if (with_null) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The reads report `title` as a null-terminated string. Every other field keeps the Script
// defaults: success statuses, string type, stream 0.
Script Stored(std::u16string_view title) {
  Script script;
  script.stored_value = Utf16Bytes(title);
  return script;
}

// The calls of a successful retitle, in order. The two GetAttributeByName calls are first the size
// query, with a null value, and then the read into a buffer of the reported size.
const std::vector<std::string> kWholeRun = {
    "WMCreateEditor", "Open",         "QueryInterface", "GetAttributeByName",
    "GetAttributeByName", "SetAttribute", "Release",        "Flush"};

TEST(TitleCommand, WholeRunCallsTheRuntimeInOrderWithWhatItReported) {
  recording::Start(Stored(u"Old title"));
  const RunResult result = RunCommand({u"asftitle", u"dir/song.wma", u"New"});

  EXPECT_EQ(result.status, S_OK);
  EXPECT_EQ(result.out, "Old title\n");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(recording::Operations(), kWholeRun);  // no Close, no editor Release

  const auto& calls = recording::Calls();
  EXPECT_EQ(calls[1].text, u"dir/song.wma");  // relative, unchanged
  EXPECT_EQ(calls[2].iid, IID_IWMHeaderInfo3);
  const auto& size_query = calls[3];
  EXPECT_EQ(size_query.text, u"Title");
  EXPECT_EQ(size_query.stream, 0);
  EXPECT_EQ(size_query.type, WMT_TYPE_STRING);
  EXPECT_TRUE(size_query.null_value);
  const auto& read = calls[4];
  EXPECT_FALSE(read.null_value);
  EXPECT_EQ(read.length, Utf16Bytes(u"Old title").size());  // buffer = reported length
  const auto& write = calls[5];
  EXPECT_EQ(write.text, u"Title");
  EXPECT_EQ(write.stream, 0);
  EXPECT_EQ(write.type, WMT_TYPE_STRING);
  EXPECT_EQ(write.value, Utf16Bytes(u"New", /*with_null=*/false));
  // "New" is 3 UTF-16 units of 2 bytes each, written with no terminating null, so 6 bytes.
  EXPECT_EQ(write.length, 6);
}

TEST(TitleCommand, WritesTheNewTitleWithoutItsNull) {
  struct Case {
    std::u16string title;
    WORD length;
  };
  // 0x7FFF units are 0xFFFE bytes, the largest even byte count a WORD length holds. 0x8000 units
  // is refused (see the too-long test below).
  const std::u16string longest(0x7FFF, u'x');
  for (const Case& c : std::vector<Case>{{u"", 0},
                                         {u"abc", 6},
                                         {u"\U0001F319", 4},  // one character, two units
                                         {u"Caf\u00E9 \U0001F319!", 16},
                                         {longest, 0xFFFE}}) {
    recording::Start(Stored(u"x"));
    const RunResult result = RunCommand({u"asftitle", u"f.wma", c.title});
    EXPECT_EQ(result.status, S_OK);
    ASSERT_EQ(recording::Operations(), kWholeRun);
    EXPECT_EQ(recording::Calls()[5].length, c.length);
    EXPECT_EQ(recording::Calls()[5].value, Utf16Bytes(c.title, false));
  }
}

TEST(TitleCommand, EarlyEndsStopTheRunWithTheirStatus) {
  struct Case {
    const char* name;
    Script script;
    bool fail_allocation;
    HRESULT status;
    std::vector<std::string> operations;
  };
  Script size_fails = Stored(u"t");
  size_fails.size_status = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  Script read_fails = Stored(u"t");
  read_fails.read_status = ASF_E_NOTFOUND;
  Script no_editor;
  // Creation succeeds but hands back no editor. The case expects E_NOINTERFACE, so a null editor
  // ends the run even under a success status.
  no_editor.create_gives_editor = false;
  Script create_fails = no_editor;
  create_fails.create_status = E_OUTOFMEMORY;
  Script no_interface;
  no_interface.query_gives_interface = false;
  Script query_fails = no_interface;
  query_fails.query_status = E_NOINTERFACE;

  const std::vector<std::string> to_size = {"WMCreateEditor", "Open", "QueryInterface",
                                            "GetAttributeByName"};
  const std::vector<std::string> to_read = {"WMCreateEditor", "Open", "QueryInterface",
                                            "GetAttributeByName", "GetAttributeByName"};
  // In every early end nothing is printed and no call follows the failing one: no Release and no
  // Flush.
  const std::vector<Case> cases = {
      {"size query fails", size_fails, false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), to_size},
      {"allocation fails", Stored(u"t"), true, E_OUTOFMEMORY, to_size},
      {"read fails", read_fails, false, ASF_E_NOTFOUND, to_read},
      {"no editor, success status", no_editor, false, E_NOINTERFACE, {"WMCreateEditor"}},
      {"no editor, failing status", create_fails, false, E_OUTOFMEMORY, {"WMCreateEditor"}},
      {"no interface, success status", no_interface, false, E_NOINTERFACE,
       {"WMCreateEditor", "Open", "QueryInterface"}},
      {"no interface, failing status", query_fails, false, E_NOINTERFACE,
       {"WMCreateEditor", "Open", "QueryInterface"}},
  };
  // A query ends the same way where the reads fail.
  for (const std::vector<std::u16string>& arguments :
       {std::vector<std::u16string>{u"asftitle", u"f.wma", u"New"},
        std::vector<std::u16string>{u"asftitle", u"f.wma"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The same cases run both as a retitle and as a query, since both take the same path up to
      // and including the read.
      SCOPED_TRACE(arguments.size() == 2 ? "query" : "retitle");
      recording::Start(c.script);
      // This must come after Start, which clears the flag. The command's nothrow new[] for the
      // value buffer then returns null, and the run ends with E_OUTOFMEMORY right after the size
      // query.
      if (c.fail_allocation) recording::FailNextAllocation();
      const RunResult result = RunCommand(arguments);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(recording::Operations(), c.operations);
    }
  }
}

TEST(TitleCommand, QueryPrintsTheTitleAndNeitherSetsNorFlushes) {
  Script script = Stored(u"Old title");
  script.size_status = S_FALSE;  // success codes go on, as in a whole run
  recording::Start(script);
  const RunResult result = RunCommand({u"asftitle", u"dir/song.wma"});
  EXPECT_EQ(result.status, S_OK);
  EXPECT_EQ(result.out, "Old title\n");
  EXPECT_EQ(result.err, "");
  // After the read, a query ends with a Release and makes no SetAttribute or Flush call.
  EXPECT_EQ(recording::Operations(),
            (std::vector<std::string>{"WMCreateEditor", "Open", "QueryInterface",
                                      "GetAttributeByName", "GetAttributeByName", "Release"}));
  EXPECT_EQ(recording::Calls()[1].text, u"dir/song.wma");
}

TEST(TitleCommand, FailedWriteOrFlushIsTheStatusAfterTheWholeRun) {
  struct Case {
    HRESULT set_status, flush_status, expected;
  };
  // Flush is called even when SetAttribute failed, since every case expects the whole run. The
  // status is the first failure, and positive success codes end as S_OK.
  for (const Case& c : std::vector<Case>{
           {E_INVALIDARG, S_OK, E_INVALIDARG},
           {S_OK, NS_E_FILE_WRITE, NS_E_FILE_WRITE},
           {E_INVALIDARG, NS_E_FILE_WRITE, E_INVALIDARG},  // the first failure
           {S_FALSE, S_FALSE, S_OK},                        // success codes go on
       }) {
    Script script = Stored(u"Old");
    script.set_status = c.set_status;
    script.flush_status = c.flush_status;
    recording::Start(script);
    const RunResult result = RunCommand({u"asftitle", u"f.wma", u"New"});
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(result.out, "Old\n");
    EXPECT_EQ(recording::Operations(), kWholeRun);
  }
}

// S_FALSE from the size query and from the read both count as success: the run goes on to write
// and flush, and returns S_OK.
TEST(TitleCommand, PositiveReadStatusesGoOn) {
  Script script = Stored(u"Old");
  script.size_status = S_FALSE;
  script.read_status = S_FALSE;
  recording::Start(script);
  const RunResult result = RunCommand({u"asftitle", u"f.wma", u"New"});
  EXPECT_EQ(result.status, S_OK);
  EXPECT_EQ(result.out, "Old\n");
  EXPECT_EQ(recording::Operations(), kWholeRun);
}

// The write reuses the stream and type that the reads wrote back into their out-parameters (here
// binary, stream 3). It does not use the string type and stream 0 that the size query was asked
// with.
TEST(TitleCommand, WriteKeepsTheStreamAndTypeTheReadsReported) {
  Script script = Stored(u"Old");
  script.stored_type = WMT_TYPE_BINARY;
  script.stored_stream = 3;
  recording::Start(script);
  RunCommand({u"asftitle", u"f.wma", u"New"});
  // at() is used rather than [], so a run that stops before the write fails the test instead of
  // reading past the log.
  const auto& write = recording::Calls().at(5);
  EXPECT_EQ(write.type, WMT_TYPE_BINARY);
  EXPECT_EQ(write.stream, 3);
}

TEST(TitleCommand, ArgumentsBeyondTheTitleAreIgnored) {
  recording::Start(Stored(u"Old"));
  // Only the first two arguments after the program name are used, even when a later one looks like
  // an option.
  const RunResult result = RunCommand({u"asftitle", u"f.wma", u"New", u"extra", u"--help"});
  EXPECT_EQ(result.status, S_OK);
  EXPECT_EQ(recording::Operations(), kWholeRun);
  EXPECT_EQ(recording::Calls()[5].value, Utf16Bytes(u"New", false));
}

TEST(TitleCommand, NoArgumentsPrintUsageAndCallNothing) {
  recording::Start(Stored(u"Old"));
  // With no file argument the command returns before its first runtime call, so the log stays
  // empty.
  const RunResult result = RunCommand({u"asftitle"});
  EXPECT_EQ(result.status, E_INVALIDARG);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "usage: asftitle FILE [TITLE]\n");
  EXPECT_TRUE(recording::Calls().empty());
}

TEST(TitleCommand, HelpAndVersionAnswerOnStandardOutput) {
  // Each its own answer: the usage for --help, one version line for --version.
  const std::regex help("usage: asftitle FILE[^\n]*\n(.*\n)+");
  // Exactly one line: the program name and a three-part dotted version number.
  const std::regex version("asftitle [0-9]+\\.[0-9]+\\.[0-9]+\n");
  for (const auto& [option, expected] : {std::pair{u"--help", &help}, {u"--version", &version}}) {
    recording::Start(Stored(u"Old"));
    const RunResult result = RunCommand({u"asftitle", option});
    EXPECT_EQ(result.status, S_OK);
    EXPECT_TRUE(std::regex_match(result.out, *expected)) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(recording::Calls().empty());
  }
}

// 0x8000 units are 0x10000 bytes, one more than a WORD holds. The old title is still printed, then
// the run ends with E_INVALIDARG before SetAttribute.
TEST(TitleCommand, TitleTooLongForItsLengthIsRefusedAfterThePrint) {
  recording::Start(Stored(u"Old"));
  const RunResult result = RunCommand({u"asftitle", u"f.wma", std::u16string(0x8000, u'x')});
  EXPECT_EQ(result.status, E_INVALIDARG);
  EXPECT_EQ(result.out, "Old\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(recording::Operations(),
            (std::vector<std::string>{"WMCreateEditor", "Open", "QueryInterface",
                                      "GetAttributeByName", "GetAttributeByName"}));
}

TEST(TitleCommand, PrintStopsAtTheFirstNullOrTheReportedLength) {
  struct Case {
    const char* name;
    std::vector<BYTE> stored;
    std::string printed;
    std::optional<WORD> read_length = std::nullopt;  // else the size query's
  };
  // What is printed is the whole UTF-16 units within the length, up to the first null. Three bytes
  // give the one unit "a" and drop the stray byte; a single byte gives no unit, so just the
  // newline.
  const std::vector<Case> cases = {
      {"no null", Utf16Bytes(u"abc", false), "abc\n"},
      {"odd length", {'a', 0, 'b'}, "a\n"},
      {"zero length", {}, "\n"},
      {"inner null", Utf16Bytes(std::u16string_view(u"ab\0cd", 5), true), "ab\n"},
      {"one byte", {'a'}, "\n"},
      // The read reports fewer bytes than the size query did: the buffer
      // holds more, and only what the read reported is printed.
      {"shorter read", Utf16Bytes(u"abcdef", false), "ab\n", WORD{4}},
      {"empty read", Utf16Bytes(u"abc", false), "\n", WORD{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.stored_value = c.stored;
    // Left as nullopt, the read reports the stored value's own length, the same as the size query.
    script.read_length = c.read_length;
    recording::Start(script);
    const RunResult result = RunCommand({u"asftitle", u"f.wma", u"New"});
    EXPECT_EQ(result.status, S_OK);
    EXPECT_EQ(result.out, c.printed);
    EXPECT_EQ(recording::Operations(), kWholeRun);
  }
}

}  // namespace
