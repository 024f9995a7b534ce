// --apply end to end: a list of titles stored in one run over real files,
// the undo list it prints, the lists it refuses before touching a file, a
// run killed midway, two runs at once over shared files, the groups'
// flushes on two file systems, standard output that cannot be written, and
// the progress line on a terminal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asf_builder.h"
#include "e2e_support.h"
#include "files.h"
#include "samples.h"
#include "skip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::ProcessResult;

constexpr int kInvalidArgumentExit = 0x57;  // low byte of E_INVALIDARG
constexpr int kDiskFullExit = 0x70;         // low byte of ERROR_DISK_FULL

// A literal's bytes, NULs within it included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string Separated(const std::string& name, const std::string& title, bool null_separated) {
  return null_separated ? name + '\0' + title + '\0' : name + '\t' + title + '\n';
}

void WriteText(const fs::path& path, const std::string& text) {
  asftest::WriteFileBytes(path, asf::Bytes(text.begin(), text.end()));
}

std::string ReadText(const fs::path& path) {
  const asf::Bytes bytes = asftest::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// "PREFIX" followed by `i`, built by appending: GCC 12's release warnings
// take a literal added to a temporary string for an overlapping copy.
std::string Numbered(const char* prefix, int i, const char* suffix = "") {
  std::string text = prefix;
  text += std::to_string(i);
  text += suffix;
  return text;
}

fs::path WriteTitled(const fs::path& path, std::u16string_view title) {
  asftest::FileLayout fixture;
  fixture.content_description = asftest::ContentFields(title, u"Some author");
  asftest::WriteFileBytes(path, asftest::BuildFile(fixture));
  return path;
}

std::optional<std::string> StoredTitle(const fs::path& path) {
  return e2e::ReadHeaderFacts(asftest::ReadFileBytes(path)).title;
}

struct ListForm {
  const char* name;
  bool null_separated;
  const char* locale;
};

void PrintTo(const ListForm& form, std::ostream* os) { *os << form.name; }

class AppliesAList : public testing::TestWithParam<ListForm> {};

// Every sample file gets a new title from a list made by --list, in the
// line or the NUL form and under the minimal or a UTF-8 locale: the list as
// listed, applied back, changes no byte; the new titles are what the
// program's query, ffprobe and mutagen read; the undo list is the listing
// from before, and applied, gives every file its old title back.
TEST_P(AppliesAList, OverTheSampleFilesWithTheUndoListRestoringEveryTitle) {
  const ListForm form = GetParam();
  const std::vector<fs::path> sources = asftest::SampleFiles();
  if (sources.empty()) ASFTEST_SKIP() << "no sample files (no sample folder, no ffmpeg)";
  asftest::TempDir folder;
  std::vector<std::string> names;
  std::vector<asf::Bytes> originals;
  for (const fs::path& source : sources) {
    names.push_back(source.filename().string());
    fs::copy_file(source, folder.path() / names.back(), fs::copy_options::overwrite_existing);
    fs::permissions(folder.path() / names.back(), fs::perms::owner_read | fs::perms::owner_write);
    originals.push_back(asftest::ReadFileBytes(folder.path() / names.back()));
  }
  const std::string locale = std::string("LC_ALL=") + form.locale;
  const std::string null_option = form.null_separated ? "-0" : "--";
  const auto apply = [&](const std::string& list_name) {
    return e2e::Run({e2e::AsftitleBinary(), "--apply", null_option, list_name}, {locale},
                    folder.path());
  };

  std::vector<std::string> argv = {e2e::AsftitleBinary(), "--list", null_option};
  argv.insert(argv.end(), names.begin(), names.end());
  const ProcessResult listed = e2e::Run(argv, {locale}, folder.path());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  WriteText(folder.path() / "listed", listed.out);

  const ProcessResult unchanged = apply("listed");
  EXPECT_EQ(unchanged.exit_code, 0) << unchanged.err;
  EXPECT_EQ(unchanged.out, "") << "a file that does not change has no undo record";
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(asftest::ReadFileBytes(folder.path() / names[i]), originals[i]) << names[i];
  }

  const std::vector<std::string> titles = {"Retitled: plain ASCII", "Café déjà vu", "東京の夜",
                                           "Night 🌙", ""};
  // The listing's titles, in its order.
  std::vector<std::string> old_titles;
  const char separator = form.null_separated ? '\0' : '\t';
  for (std::size_t at = 0; at < listed.out.size();) {
    const std::size_t title = listed.out.find(separator, at) + 1;
    const std::size_t end = listed.out.find(form.null_separated ? '\0' : '\n', title);
    old_titles.push_back(listed.out.substr(title, end - title));
    at = end + 1;
  }
  ASSERT_EQ(old_titles.size(), names.size());
  std::string list;
  std::string undo_list;  // the records of the files whose title changes
  std::string redo_list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& title = titles[i % titles.size()];
    list += Separated(names[i], title, form.null_separated);
    if (title == old_titles[i]) continue;
    undo_list += Separated(names[i], old_titles[i], form.null_separated);
    redo_list += Separated(names[i], title, form.null_separated);
  }
  WriteText(folder.path() / "new", list);
  const ProcessResult applied = apply("new");
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.err, "");
  EXPECT_EQ(applied.out, undo_list) << "the undo list holds each changed file's title from before";

  std::vector<fs::path> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string& title = titles[i % titles.size()];
    files.push_back(folder.path() / names[i]);
    e2e::ExpectMediaKeptAndSizesRight(originals[i], asftest::ReadFileBytes(files.back()), names[i]);
    const ProcessResult query = e2e::Run({e2e::AsftitleBinary(), names[i]}, {"LC_ALL=C.UTF-8"},
                                         folder.path());
    EXPECT_EQ(query.out, title + "\n");
  }
  std::vector<std::string> missing;
  if (e2e::FindOnPath("ffprobe")) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& title = titles[i % titles.size()];
      const ProcessResult probe = e2e::FfprobeTitle(files[i]);
      EXPECT_EQ(probe.out, title.empty() ? "" : title + "\n") << "ffprobe, " << names[i];
    }
  } else {
    missing.push_back("ffprobe (Debian: ffmpeg)");
  }
  if (e2e::MutagenAvailable()) {
    const std::vector<e2e::MutagenView> views = e2e::MutagenTitles(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE("mutagen, " + names[i]);
      const std::string& title = titles[i % titles.size()];
      EXPECT_EQ(views[i].error, "");
      bool has_title = false;
      for (const auto& [name, value] : views[i].titles) {
        EXPECT_EQ(value, title) << name;
        has_title = has_title || name == "Title";
      }
      EXPECT_TRUE(has_title || title.empty());
    }
  } else {
    missing.push_back("mutagen (Debian: python3-mutagen)");
  }

  WriteText(folder.path() / "undo", applied.out);
  const ProcessResult undone = apply("undo");
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(undone.out, redo_list);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A file that had no Content Description keeps the one the change made,
    // holding the empty title it had.
    EXPECT_EQ(StoredTitle(files[i]).value_or(""),
              e2e::ReadHeaderFacts(originals[i]).title.value_or(""))
        << names[i];
  }
  const ProcessResult relisted = e2e::Run(argv, {locale}, folder.path());
  EXPECT_EQ(relisted.out, listed.out);
  if (!missing.empty()) {
    std::string joined;
    for (const std::string& name : missing) joined += (joined.empty() ? "" : ", ") + name;
    ASFTEST_SKIP() << "these readers are not installed and did not check the files: " << joined;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AppliesAList,
    testing::Values(ListForm{"lines_C", false, "C"}, ListForm{"nul_C", true, "C"},
                    ListForm{"lines_UTF8", false, "C.UTF-8"}, ListForm{"nul_UTF8", true, "C.UTF-8"}),
    [](const testing::TestParamInfo<ListForm>& param) { return std::string(param.param.name); });

// A list that cannot be stored as it stands is refused whole, with one line
// naming the record, before any file is opened (inotify sees no open in the
// folder) or changed.
TEST(ApplyRefuses, AListOutOfFormBeforeOpeningAnyFile) {
  asftest::TempDir lists;
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"First");
  WriteTitled(folder.path() / "b.wma", u"Second");
  fs::create_hard_link(folder.path() / "b.wma", folder.path() / "b-link.wma");
  fs::create_symlink("a.wma", folder.path() / "a-symlink.wma");
  struct Case {
    const char* name;
    std::string list;
    std::string err;
  };
  const std::string record = "asftitle: record 2 of the list";
  const std::vector<Case> cases = {
      {"no tab", "a.wma\tA\nb.wma B\n", record + ": no tab between the name and the title\n"},
      {"empty name", "a.wma\tA\n\tB\n", record + ": the name is empty\n"},
      {"title too long", "a.wma\tA\nb.wma\t" + std::string(0x7FFF, 'x') + "\n",
       record + ": the title is longer than 32,766 UTF-16 code units\n"},
      {"title not UTF-8", "a.wma\tA\nb.wma\tcaf\xE9\n", record + ": the title is not valid UTF-8\n"},
      {"cut in the middle", "a.wma\tA\nb.wm\nc.wma\tC\n",
       record + ": no tab between the name and the title\n"},
      {"UTF-16 with its mark", Bytes("\xFF\xFE" "a\0.\0w\0m\0a\0\t\0A\0\r\0\n\0"),
       "asftitle: the list is UTF-16 (an editor's \"Unicode\"), not UTF-8 (save it as UTF-8)\n"},
      {"UTF-16 without a mark", Bytes("a\0.\0w\0m\0a\0\t\0A\0\n\0"),
       "asftitle: the list is UTF-16 (an editor's \"Unicode\"), not UTF-8 (save it as UTF-8)\n"},
      {"one file by a symbolic link", "a.wma\tA\nb.wma\tB\na-symlink.wma\tC\n",
       "asftitle: record 3 of the list names the file of record 1: a-symlink.wma\n"},
      {"one file by a hard link", "b-link.wma\tA\nmissing\tM\nmissing\tM\nb.wma\tB\n",
       "asftitle: record 4 of the list names the file of record 1: b.wma\n"},
  };
  // Each file's bytes and modification time.
  const auto bytes_and_times = [&] {
    std::vector<std::pair<asf::Bytes, std::int64_t>> state;
    for (const char* name : {"a.wma", "b.wma"}) {
      struct stat status {};
      ::stat((folder.path() / name).c_str(), &status);
      state.emplace_back(asftest::ReadFileBytes(folder.path() / name),
                         status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec);
    }
    return state;
  };
  const auto before = bytes_and_times();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(lists.path() / "list", c.list);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    const ProcessResult run =
        e2e::Run({e2e::AsftitleBinary(), "--apply", (lists.path() / "list").string()},
                 {"LC_ALL=C.UTF-8"}, folder.path());
    alignas(inotify_event) char events[4096];
    const ssize_t length = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LE(length, 0) << "a file in the folder was opened";
    EXPECT_EQ(run.exit_code, kInvalidArgumentExit);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(bytes_and_times(), before);
}

// A list as an editor saves it (CR LF line ends, a byte-order mark, blank
// lines) stores each title without a CR, as a query and ffprobe read it;
// its undo list gives the old titles back.
TEST(Apply, StoresAListAsAnEditorSavesIt) {
  asftest::TempDir folder;
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"CR LF", "a.wma\tFirst\r\nb.wma\tCaf\xC3\xA9\r\n"},
      {"byte-order mark, CR LF and blank lines",
       "\xEF\xBB\xBF" "\r\na.wma\tFirst\r\n\r\nb.wma\tCaf\xC3\xA9\r\n\r\n\r\n"},
      {"byte-order mark and blank lines", "\xEF\xBB\xBF" "a.wma\tFirst\n\n\nb.wma\tCaf\xC3\xA9\n\n"},
  };
  for (const auto& [name, list] : lists) {
    SCOPED_TRACE(name);
    WriteTitled(folder.path() / "a.wma", u"Old A");
    WriteTitled(folder.path() / "b.wma", u"Old B");
    WriteText(folder.path() / "list", list);
    const ProcessResult run =
        e2e::Run({"/bin/sh", "-c", e2e::AsftitleBinary() + " --apply list > undo"}, {},
                 folder.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "First");
    EXPECT_EQ(StoredTitle(folder.path() / "b.wma"), "Caf\xC3\xA9");
    const ProcessResult query =
        e2e::Run({e2e::AsftitleBinary(), "a.wma"}, {"LC_ALL=C.UTF-8"}, folder.path());
    EXPECT_EQ(query.out, "First\n");
    if (e2e::FindOnPath("ffprobe")) {
      EXPECT_EQ(e2e::FfprobeTitle(folder.path() / "b.wma").out, "Caf\xC3\xA9\n");
    }
    EXPECT_EQ(ReadText(folder.path() / "undo"), "a.wma\tOld A\nb.wma\tOld B\n");
    const ProcessResult undone =
        e2e::Run({e2e::AsftitleBinary(), "--apply", "undo"}, {}, folder.path());
    EXPECT_EQ(undone.exit_code, 0) << undone.err;
    EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "Old A");
    EXPECT_EQ(StoredTitle(folder.path() / "b.wma"), "Old B");
  }
  if (!e2e::FindOnPath("ffprobe")) {
    ASFTEST_SKIP() << "ffprobe (Debian: ffmpeg) is not installed and did not check the titles";
  }
}

// A title that ends in CR, or a name that starts with a byte-order mark,
// would not be read back from the line form as it stands: the line form
// gives no record for it (an undo list none either, so the file is left
// as it is), the NUL form does, and applied, gives it back.
TEST(Apply, ListsATitleEndingInCrOnlyInTheNulForm) {
  asftest::TempDir folder;
  const std::string marked = "\xEF\xBB\xBF" "b.wma";
  WriteTitled(folder.path() / "a.wma", u"Ends in CR\r");
  WriteTitled(folder.path() / marked, u"Marked");
  const std::string lines_error =
      "asftitle: a title that ends in a carriage return, which the line form takes for part of "
      "the line end (list with -0): a.wma\n"
      "asftitle: a name that starts with a byte-order mark, which the line form skips at the "
      "start of a list (list with -0): " + marked + "\n";
  const ProcessResult lines =
      e2e::Run({e2e::AsftitleBinary(), "--list", "a.wma", marked}, {}, folder.path());
  EXPECT_EQ(lines.exit_code, kInvalidArgumentExit);
  EXPECT_EQ(lines.out, "");
  EXPECT_EQ(lines.err, lines_error);

  WriteText(folder.path() / "list", "a.wma\tNew A\n" + marked + "\tNew B\n");
  const ProcessResult applied =
      e2e::Run({e2e::AsftitleBinary(), "--apply", "list"}, {}, folder.path());
  EXPECT_EQ(applied.exit_code, kInvalidArgumentExit);
  EXPECT_EQ(applied.out, "");
  EXPECT_EQ(applied.err, lines_error);
  EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "Ends in CR\r");

  const ProcessResult nul =
      e2e::Run({e2e::AsftitleBinary(), "--list", "-0", "a.wma", marked}, {}, folder.path());
  EXPECT_EQ(nul.exit_code, 0) << nul.err;
  EXPECT_EQ(nul.out, Separated("a.wma", "Ends in CR\r", true) + Separated(marked, "Marked", true));
  WriteTitled(folder.path() / "a.wma", u"Other");
  WriteText(folder.path() / "undo", nul.out);
  const ProcessResult undone =
      e2e::Run({e2e::AsftitleBinary(), "--apply", "-0", "undo"}, {}, folder.path());
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "Ends in CR\r");
}

// A list that ends inside its last record (an undo list cut where its run
// stopped, a list whose last line has no line feed) stores every whole
// record; the last is left out, with a line naming it that says how to tell
// the two apart, and the run ends with 38, so that a script notices.
TEST(Apply, StoresAListCutInsideItsLastRecordButThatRecord) {
  constexpr int kLastRecordLeftOutExit = 0x26;  // low byte of ERROR_HANDLE_EOF
  struct Case {
    const char* name;
    std::string last;  // the last record, as far as the list holds it
    bool null_separated;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"undo list cut inside its last title", "c.wma\tOld", false,
       "asftitle: record 3 of the list is left out: its line has no line feed, as in a list cut "
       "short: c.wma (where the list was not cut, add a line feed at its end: an editor may be "
       "set not to)\n"},
      {"undo list cut inside a character of its last title", "c.wma\tOld \xE2\x80", false,
       "asftitle: record 3 of the list is left out: the list is cut short inside it: c.wma (a "
       "stopped run's undo list ends so: that record's file was not changed)\n"},
      {"undo list cut inside its last name", "c.w", false,
       "asftitle: record 3 of the list is left out: the list is cut short inside it: c.w (a "
       "stopped run's undo list ends so: that record's file was not changed)\n"},
      {"last line without its line feed", "c.wma\tNew C", false,
       "asftitle: record 3 of the list is left out: its line has no line feed, as in a list cut "
       "short: c.wma (where the list was not cut, add a line feed at its end: an editor may be "
       "set not to)\n"},
      {"NUL form cut inside its last title", Bytes("c.wma\0Old"), true,
       "asftitle: record 3 of the list is left out: its title has no NUL after it, as in a list "
       "cut short: c.wma (where the list was not cut, end it with a NUL)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::TempDir folder;
    WriteTitled(folder.path() / "a.wma", u"Now A");
    WriteTitled(folder.path() / "b.wma", u"Now B");
    WriteTitled(folder.path() / "c.wma", u"Old C");
    const asf::Bytes c_bytes = asftest::ReadFileBytes(folder.path() / "c.wma");
    WriteText(folder.path() / "list", Separated("a.wma", "Old A", c.null_separated) +
                                          Separated("b.wma", "Old B", c.null_separated) + c.last);
    const ProcessResult run = e2e::Run(
        {e2e::AsftitleBinary(), "--apply", c.null_separated ? "-0" : "--", "list"}, {},
        folder.path());
    EXPECT_EQ(run.exit_code, kLastRecordLeftOutExit);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, Separated("a.wma", "Now A", c.null_separated) +
                           Separated("b.wma", "Now B", c.null_separated));
    EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "Old A");
    EXPECT_EQ(StoredTitle(folder.path() / "b.wma"), "Old B");
    EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "c.wma"), c_bytes);
  }
}

// An undo list whose file cannot take a group's records (ulimit -f) is cut
// back to the last whole record, that of the last file changed: the run
// stops there with its status, and the undo list gives back every title.
TEST(Apply, CutsAnUndoListThatCannotBeWrittenBackToItsLastWholeRecord) {
  asftest::TempDir folder;
  constexpr int kFiles = 4;  // two groups of two (ulimit -n)
  // Each record about 20 KiB: the second group's pass 64 KiB.
  const std::u16string padding(20'000, u'x');
  std::string list;
  std::string undo;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Numbered("f", i, ".wma");
    const std::u16string old_title = u"Old " + std::u16string(1, static_cast<char16_t>(u'0' + i)) + padding;
    WriteTitled(folder.path() / name, old_title);
    list += name + Numbered("\tNew ", i, "\n");
    if (i < 2) undo += name + "\t" + e2e::Utf8(old_title) + "\n";
  }
  WriteText(folder.path() / "list", list);
  // dash counts ulimit -f in blocks of 512 bytes: 64 KiB.
  const ProcessResult run = e2e::Run(
      {"/bin/dash", "-c",
       "ulimit -n 24 && ulimit -f 128 && exec " + e2e::AsftitleBinary() + " --apply list > undo"},
      {}, folder.path());
  constexpr int kFileTooLargeExit = 0xDF;  // low byte of ERROR_FILE_TOO_LARGE
  EXPECT_EQ(run.exit_code, kFileTooLargeExit) << run.err;
  EXPECT_EQ(run.err,
            "asftitle: standard output: writing it would pass the file size limit (ulimit -f, "
            "or the file system's) (ERROR_FILE_TOO_LARGE, 0x800700DF)\n");
  EXPECT_EQ(ReadText(folder.path() / "undo"), undo);
  for (int i = 0; i < kFiles; ++i) {
    const std::optional<std::string> title = StoredTitle(folder.path() / Numbered("f", i, ".wma"));
    EXPECT_EQ(title.value_or("").starts_with("New"), i < 2) << i;
  }
  const ProcessResult undone =
      e2e::Run({e2e::AsftitleBinary(), "--apply", "undo"}, {}, folder.path());
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(StoredTitle(folder.path() / Numbered("f", i, ".wma")).value_or("").starts_with("Old"))
        << i;
  }
}

// Standard output on a file of the list (1<>) would write an undo record
// over that file's header: the list is refused, naming the record, before
// anything is written.
TEST(ApplyRefuses, AListNamingTheFileStandardOutputWritesTo) {
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"Old A");
  WriteTitled(folder.path() / "b.wma", u"Old B");
  fs::create_hard_link(folder.path() / "b.wma", folder.path() / "b-link.wma");
  const asf::Bytes a = asftest::ReadFileBytes(folder.path() / "a.wma");
  const asf::Bytes b = asftest::ReadFileBytes(folder.path() / "b.wma");
  WriteText(folder.path() / "list", "a.wma\tNew A\nb.wma\tNew B\n");
  for (const char* output : {"b.wma", "b-link.wma"}) {
    SCOPED_TRACE(output);
    const ProcessResult run = e2e::Run(
        {"/bin/sh", "-c", e2e::AsftitleBinary() + " --apply list 1<>" + output}, {},
        folder.path());
    EXPECT_EQ(run.exit_code, kInvalidArgumentExit);
    EXPECT_EQ(run.err,
              "asftitle: record 2 of the list names the file standard output writes to: b.wma "
              "(the undo list would overwrite it)\n");
    EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "a.wma"), a);
    EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "b.wma"), b);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Memory running out while the list is read or checked (ulimit -v) ends the
// run with E_OUTOFMEMORY and its line, nothing opened; a list of blank
// lines takes no memory for records. (The sanitizer runtimes reserve more
// address space than any such limit leaves, so a sanitizer build runs this
// in the plain build's suite only.)
TEST(Apply, AnswersOutOfMemoryWhileTheListIsReadAndCountsRecordsAsItChecksThem) {
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"Old");
  // A gibibyte, sparse: no room for it under the limit.
  WriteText(folder.path() / "large", "");
  fs::resize_file(folder.path() / "large", std::uintmax_t{1} << 30);
  // 4 MiB of blank lines: within the limit, unless 8 bytes were set aside
  // for each line feed.
  WriteText(folder.path() / "blank", std::string(4 << 20, '\n'));
  const std::string limited = "ulimit -v 24000 && exec " + e2e::AsftitleBinary() + " --apply ";
  const ProcessResult large = e2e::Run({"/bin/sh", "-c", limited + "large"}, {}, folder.path());
  EXPECT_EQ(large.exit_code, 14);  // low byte of E_OUTOFMEMORY
  EXPECT_EQ(large.err, "asftitle: large: out of memory (E_OUTOFMEMORY, 0x8007000E)\n");
  EXPECT_EQ(large.out, "");
  const ProcessResult blank = e2e::Run({"/bin/sh", "-c", limited + "blank"}, {}, folder.path());
  EXPECT_EQ(blank.exit_code, 0) << blank.err;
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "Old");
}
#endif

// Files that fail get their line and the run goes on, with the first
// failure's status; a title equal to the stored one writes nothing.
TEST(Apply, GoesOnPastFilesThatFailAndWritesNoUnchangedTitle) {
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"Same");
  WriteTitled(folder.path() / "b.wma", u"Old");
  WriteText(folder.path() / "text.wma", "not ASF");
  const asf::Bytes a = asftest::ReadFileBytes(folder.path() / "a.wma");
  WriteText(folder.path() / "list",
            "a.wma\tSame\nmissing.wma\tX\ntext.wma\tY\nb.wma\tNew\n");
  const ProcessResult run = e2e::Run({e2e::AsftitleBinary(), "--apply", "list"}, {},
                                     folder.path());
  EXPECT_EQ(run.exit_code, 2);  // ERROR_FILE_NOT_FOUND, the first failure
  EXPECT_EQ(run.out, "b.wma\tOld\n");  // no record for a file that does not change
  EXPECT_EQ(run.err,
            "asftitle: missing.wma: no such file (ERROR_FILE_NOT_FOUND, 0x80070002)\n"
            "asftitle: text.wma: not an ASF file (ASF_E_NOHEADEROBJECT, 0xC00D07F9)\n");
  EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "a.wma"), a);
  EXPECT_EQ(StoredTitle(folder.path() / "b.wma"), "New");
}

// A file's bytes and its modification and change times.
struct FileState {
  asf::Bytes bytes;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {asftest::ReadFileBytes(path),
          status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec,
          status.st_ctim.tv_sec * 1'000'000'000 + status.st_ctim.tv_nsec};
}

// A record whose title is the one the file shows changes nothing, also
// where the file's other copies of the title differ from it or its only
// copy is in a Metadata record: a list applied back as listed leaves every
// byte and time as it was.
TEST(Apply, ARecordOfTheTitleShownChangesNoByteNorTime) {
  struct Case {
    const char* name;
    asftest::FileLayout layout;
  };
  std::vector<Case> cases(3);
  cases[0].name = "copies that differ";
  cases[0].layout.content_description = asftest::ContentFields(u"Shown");
  cases[0].layout.extended_content = {{asftest::StringDescriptor(u"title", u"Another copy")}};
  cases[0].layout.metadata = {{asftest::StringRecord(u"Title", u"A third copy")}};
  cases[1].name = "a Metadata record alone";
  cases[1].layout.content_description = std::nullopt;
  cases[1].layout.metadata = {{asftest::StringRecord(u"Title", u"Shown")}};
  cases[2].name = "an empty Content Description before a Metadata Library record";
  cases[2].layout.content_description = asftest::ContentFields(u"");
  cases[2].layout.metadata_library = {{asftest::StringRecord(u"Title", u"Shown")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::TempDir folder;
    asftest::WriteFileBytes(folder.path() / "a.wma", asftest::BuildFile(c.layout));
    WriteText(folder.path() / "list", "a.wma\tShown\n");
    const FileState before = StateOf(folder.path() / "a.wma");
    const ProcessResult run =
        e2e::Run({e2e::AsftitleBinary(), "--apply", "list"}, {}, folder.path());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(StateOf(folder.path() / "a.wma") == before);
  }
}

// The cause recorded for one file's failure words that line alone: the next
// file that fails is worded by what it met. The four are one group, so the
// files that fail when read are told before the one that fails when changed.
TEST(Apply, ACauseOfOneFileIsNotCarriedToTheNext) {
  asftest::TempDir folder;
  fs::create_directory(folder.path() / "album.wma");
  WriteTitled(folder.path() / "b.wma", u"Old");
  fs::create_hard_link(folder.path() / "b.wma", folder.path() / "b-link.wma");
  WriteText(folder.path() / "list",
            "album.wma\tX\nmissing.wma\tY\nb.wma\tA title long enough to need a new file, "
            "as the old one had no room to spare\ntext.wma\tZ\n");
  WriteText(folder.path() / "text.wma", "not ASF");
  const ProcessResult run = e2e::Run({e2e::AsftitleBinary(), "--apply", "list"}, {}, folder.path());
  EXPECT_EQ(run.exit_code, 5);  // E_ACCESSDENIED, the first failure
  EXPECT_EQ(run.out, "b.wma\tOld\n");
  EXPECT_EQ(run.err,
            "asftitle: album.wma: a folder, not a file (E_ACCESSDENIED, 0x80070005)\n"
            "asftitle: missing.wma: no such file (ERROR_FILE_NOT_FOUND, 0x80070002)\n"
            "asftitle: text.wma: not an ASF file (ASF_E_NOHEADEROBJECT, 0xC00D07F9)\n"
            "asftitle: b.wma: the file has several hard links and the change needs a new file: "
            "--split-links gives this name its own, --keep-links rewrites the file in place for "
            "every name (ERROR_NOT_SUPPORTED, 0x80070032)\n");
  EXPECT_EQ(StoredTitle(folder.path() / "b.wma"), "Old");
}

// A run killed with SIGKILL while it waits for a lock leaves an undo list
// that holds the record of every file whose title changed. A file that
// another program holds (a writer or a reader) ends the group the run has
// open: the files before it are changed, their records on disk first, and
// the run waits for that file holding no other; killed then, it leaves
// those files changed and their records, and nothing of the files after.
struct KilledRun {
  const char* name;
  int lock;  // what another program holds on the fourth file
};

void PrintTo(const KilledRun& run, std::ostream* os) { *os << run.name; }

class AKilledRun : public testing::TestWithParam<KilledRun> {};

TEST_P(AKilledRun, LeavesAnUndoListForEveryFileItChanged) {
  const KilledRun& c = GetParam();
  asftest::TempDir folder;
  constexpr int kFiles = 6;
  constexpr int kLocked = 3;  // the fourth file, counted from 0
  std::string list;
  std::string before;  // the records of the files before the fourth
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Numbered("f", i, ".wma");
    WriteTitled(folder.path() / name, u"Old " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    list += name + Numbered("\tNew ", i, "\n");
    if (i < kLocked) before += name + Numbered("\tOld ", i, "\n");
  }
  WriteText(folder.path() / "list", list);
  const int locked = ::open((folder.path() / (Numbered("f", kLocked, ".wma"))).c_str(),
                            O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(::flock(locked, c.lock), 0);

  const fs::path undo = folder.path() / "undo";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (folder.path() / "list").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, undo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  std::string binary = e2e::AsftitleBinary();
  std::string option = "--apply";
  char* argv[] = {binary.data(), option.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, binary.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The run waits at the locked file, with the records it has made durable.
  const std::string& expected = before;
  for (int tries = 0; tries < 100 && ReadText(undo) != expected; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(locked);
  EXPECT_TRUE(WIFSIGNALED(status));

  const std::string undone = ReadText(undo);
  EXPECT_EQ(undone, expected);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Numbered("f", i, ".wma");
    const std::string old_title = Numbered("Old ", i);
    const bool changed = StoredTitle(folder.path() / name) != old_title;
    EXPECT_EQ(changed, i < kLocked) << name;
    if (changed) {
      EXPECT_NE(undone.find(name + "\t" + old_title + "\n"), std::string::npos) << name;
    }
  }
  const ProcessResult restored =
      e2e::Run({"/bin/sh", "-c", e2e::AsftitleBinary() + " --apply < undo"}, {}, folder.path());
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(StoredTitle(folder.path() / (Numbered("f", i, ".wma"))),
              Numbered("Old ", i));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Apply, AKilledRun,
    testing::Values(KilledRun{"AtAFileAWriterHolds", LOCK_EX},
                    KilledRun{"AtAFileAReaderHolds", LOCK_SH}),
    [](const testing::TestParamInfo<KilledRun>& run) { return run.param.name; });

// The records of an undo list, by name.
std::map<std::string, std::string> Records(const std::string& list) {
  std::map<std::string, std::string> records;
  std::istringstream lines(list);
  std::string record;
  while (std::getline(lines, record)) {
    const std::size_t tab = record.find('\t');
    EXPECT_TRUE(records.emplace(record.substr(0, tab), record.substr(tab + 1)).second)
        << "named twice: " << record;
  }
  return records;
}

// Two runs at once over lists that share files, in opposite orders, neither
// waits for the other's lock to run out (33) or finds a file changed under
// it (32): a run waits for a lock only while it holds no file, and reads
// each file under the lock it writes it with. Each changes every file of
// its list, so a shared file ends with the title of the run that came last
// to it, whose record holds the other run's title; the other's, the title
// from before. Undone in that order, file by file, every title is back.
TEST(Apply, TwoRunsAtOnceOverSharedFilesInOppositeOrdersBothChangeEveryFile) {
  struct Case {
    const char* name;
    std::vector<int> first;  // the files of each list, in its order
    std::vector<int> second;
  };
  const std::vector<Case> cases = {
      {"the same files", {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}},
      {"overlapping lists", {0, 1, 2, 3, 4, 5}, {8, 7, 6, 5, 4, 3}},
  };
  const auto name = [](int i) { return Numbered("f", i, ".wma"); };
  const auto old_title = [](int i) { return Numbered("Old ", i); };
  // Both runs at once, their statuses on standard output.
  const std::string both =
      "\"$0\" --apply first > undo-first 2> err-first & first=$!\n"
      "\"$0\" --apply second > undo-second 2> err-second; second=$?\n"
      "wait $first; echo $? $second";
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(Numbered(c.name, round, " (round)"));
      asftest::TempDir folder;
      std::vector<int> locks;
      std::map<std::string, std::string> lists;
      for (int i = 0; i <= 8; ++i) {
        const std::string title = old_title(i);
        WriteTitled(folder.path() / name(i), std::u16string(title.begin(), title.end()));
      }
      for (const auto& [list, files] :
           {std::pair{"first", c.first}, std::pair{"second", c.second}}) {
        for (int i : files) lists[list] += name(i) + "\t" + list + Numbered(" ", i, "\n");
        WriteText(folder.path() / list, lists[list]);
      }
      // A reader holds every file a moment: both runs wait at their first
      // file, and start together when it lets go.
      for (int i = 0; i <= 8; ++i) {
        locks.push_back(::open((folder.path() / name(i)).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(locks.back(), LOCK_SH), 0);
      }
      std::thread release([&locks] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int fd : locks) ::close(fd);
      });
      const ProcessResult run =
          e2e::Run({"/bin/sh", "-c", both, e2e::AsftitleBinary()}, {}, folder.path());
      release.join();
      EXPECT_EQ(run.out, "0 0\n");
      EXPECT_EQ(ReadText(folder.path() / "err-first"), "");
      EXPECT_EQ(ReadText(folder.path() / "err-second"), "");

      const auto first = Records(ReadText(folder.path() / "undo-first"));
      const auto second = Records(ReadText(folder.path() / "undo-second"));
      EXPECT_EQ(first.size(), c.first.size());
      EXPECT_EQ(second.size(), c.second.size());
      // Each file's records split by the order of the runs' changes.
      std::string undo_last;
      std::string undo_earlier;
      for (int i = 0; i <= 8; ++i) {
        const bool in_first = first.contains(name(i));
        const bool in_second = second.contains(name(i));
        const std::optional<std::string> title = StoredTitle(folder.path() / name(i));
        if (!in_first && !in_second) {
          EXPECT_EQ(title, old_title(i)) << name(i);
          continue;
        }
        const bool first_last = title == Numbered("first ", i);
        const bool second_last = title == Numbered("second ", i);
        ASSERT_TRUE(first_last || second_last) << name(i) << ": " << title.value_or("none");
        const auto& last = first_last ? first : second;
        const auto& earlier = first_last ? second : first;
        const std::string earlier_name = first_last ? "second" : "first";
        if (!earlier.contains(name(i))) {
          EXPECT_EQ(last.at(name(i)), old_title(i)) << name(i);
          undo_last += name(i) + "\t" + last.at(name(i)) + "\n";
          continue;
        }
        EXPECT_EQ(last.at(name(i)), earlier_name + Numbered(" ", i)) << name(i);
        EXPECT_EQ(earlier.at(name(i)), old_title(i)) << name(i);
        undo_last += name(i) + "\t" + last.at(name(i)) + "\n";
        undo_earlier += name(i) + "\t" + earlier.at(name(i)) + "\n";
      }
      WriteText(folder.path() / "undo-last", undo_last);
      WriteText(folder.path() / "undo-earlier", undo_earlier);
      for (const char* undo : {"undo-last", "undo-earlier"}) {
        const ProcessResult undone =
            e2e::Run({e2e::AsftitleBinary(), "--apply", undo}, {}, folder.path());
        EXPECT_EQ(undone.exit_code, 0) << undone.err;
      }
      for (int i = 0; i <= 8; ++i) EXPECT_EQ(StoredTitle(folder.path() / name(i)), old_title(i));
    }
  }
}

// A run allowed few descriptors (ulimit -n) opens fewer files at once, and
// retitles every one.
TEST(Apply, FitsTheFilesItOpensAtOnceToTheDescriptorLimit) {
  asftest::TempDir folder;
  constexpr int kFiles = 12;
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    WriteTitled(folder.path() / Numbered("f", i, ".wma"), u"Old");
    list += Numbered("f", i, ".wma") + Numbered("\tNew ", i, "\n");
  }
  WriteText(folder.path() / "list", list);
  const ProcessResult run = e2e::Run(
      {"/bin/sh", "-c", "ulimit -n 24 && exec " + e2e::AsftitleBinary() + " --apply list"}, {},
      folder.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(StoredTitle(folder.path() / Numbered("f", i, ".wma")), Numbered("New ", i));
  }
}

// The flush of a group's writes in place failing (syncfs made to fail by
// strace) leaves those files retitled but perhaps not after a crash: each
// gets its line and the run that status. A file replaced was flushed on its
// own before its rename, and a single retitle flushes its own write.
TEST(Apply, TellsEachFileAFailedFlushOfItsFileSystemLeavesNotDurable) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to fail syncfs";
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"Old A");
  WriteTitled(folder.path() / "b.wma", u"Old B");
  WriteTitled(folder.path() / "c.wma", u"Old C");
  const std::string replaced(3000, 'T');  // past the padding: a new file
  WriteText(folder.path() / "list", "a.wma\tNew A\nb.wma\t" + replaced + "\nc.wma\tNew C\n");
  // Standard output on /dev/null: only the group's flush calls syncfs. Under
  // the sanitizers, the leak check cannot run beneath a tracer.
  const std::string failing_syncfs =
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; exec " +
      strace.string() + " -f -qq -o /dev/null -e trace=syncfs -e inject=syncfs:error=EIO " +
      e2e::AsftitleBinary();
  const ProcessResult run = e2e::Run({"/bin/sh", "-c", failing_syncfs + " --apply list > /dev/null"},
                                     {}, folder.path());
  constexpr int kNotDurableExit = 0x67;  // low byte of ERROR_DISK_OPERATION_FAILED
  EXPECT_EQ(run.exit_code, kNotDurableExit);
  const std::string words =
      ": the file is retitled, but the change could not be flushed to disk: a crash may still "
      "bring back the old file (ERROR_DISK_OPERATION_FAILED, 0x80070467)\n";
  EXPECT_EQ(run.err, "asftitle: a.wma" + words + "asftitle: c.wma" + words);
  EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "New A");
  EXPECT_EQ(StoredTitle(folder.path() / "b.wma"), replaced);
  EXPECT_EQ(StoredTitle(folder.path() / "c.wma"), "New C");

  const ProcessResult alone =
      e2e::Run({"/bin/sh", "-c", failing_syncfs + " a.wma Single"}, {}, folder.path());
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "Single");
}

// Each group's writes in place are flushed by one syncfs of each file
// system the group wrote (traced with the file it was called on: the first
// of the group written there), the file systems forgotten once flushed, and
// a flush that fails is told of the files the group wrote on that file
// system alone. Copies of the sample, laid out by a first retitle, on the
// temporary folder's file system and on /dev/shm; groups of two where
// ulimit -n leaves descriptors for two files.
TEST(Apply, FlushesEachFileSystemOfEachGroupOnce) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no trace of syncfs";
  asftest::TempDir here;
  struct stat here_status {};
  struct stat shm_status {};
  if (::stat(here.path().c_str(), &here_status) != 0 || ::stat("/dev/shm", &shm_status) != 0 ||
      here_status.st_dev == shm_status.st_dev) {
    ASFTEST_SKIP() << "no /dev/shm on a file system of its own: no second file system";
  }
  asftest::TempDir there("asftitle", "/dev/shm");
  fs::copy_file(ASFTITLE_SAMPLE, here.path() / "sample.wma");
  const ProcessResult laid_out = e2e::RunAsftitle(here.path() / "sample.wma", "Laid out");
  ASSERT_EQ(laid_out.exit_code, 0) << laid_out.err;

  struct Case {
    const char* name;
    std::string files;                 // 'h' here, 't' there, for a.wma, b.wma, ...
    int descriptors;                   // ulimit -n; 0: none set, one group
    int failing_flush;                 // counted from 1
    std::vector<std::string> flushed;  // syncfs by the file it was called on
    std::vector<std::string> not_durable;
  };
  const std::vector<Case> cases = {
      {"one group", "hth", 0, 2, {"a.wma", "b.wma"}, {"b.wma"}},
      {"groups of two, the second file system's flush in the first group failing",
       "hthhtt",
       24,
       2,
       {"a.wma", "b.wma", "c.wma", "e.wma"},
       {"b.wma"}},
      {"groups of two, the second file system's flush in the last group failing",
       "hthhtt",
       24,
       4,
       {"a.wma", "b.wma", "c.wma", "e.wma"},
       {"e.wma", "f.wma"}},
  };
  constexpr int kNotDurableExit = 0x67;  // low byte of ERROR_DISK_OPERATION_FAILED
  const std::string words =
      ": the file is retitled, but the change could not be flushed to disk: a crash may still "
      "bring back the old file (ERROR_DISK_OPERATION_FAILED, 0x80070467)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list;
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string name(1, static_cast<char>('a' + i));
      paths.push_back((c.files[i] == 'h' ? here : there).path() / (name + ".wma"));
      fs::copy_file(here.path() / "sample.wma", paths.back(), fs::copy_options::overwrite_existing);
      list += paths.back().string() + "\tNew " + name + "\n";
    }
    WriteText(here.path() / "list", list);
    // Standard output on /dev/null: only the groups' flushes call syncfs.
    // Under the sanitizers, the leak check cannot run beneath a tracer.
    const std::string command =
        (c.descriptors > 0 ? "ulimit -n " + std::to_string(c.descriptors) + " && " : "") +
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; exec " +
        strace.string() + " -f -qq -y -o trace -e trace=syncfs -e inject=syncfs:error=EIO:when=" +
        std::to_string(c.failing_flush) + " " + e2e::AsftitleBinary() + " --apply list > /dev/null";
    const ProcessResult run = e2e::Run({"/bin/sh", "-c", command}, {}, here.path());
    EXPECT_EQ(run.exit_code, kNotDurableExit);
    std::string err;
    for (const std::string& name : c.not_durable) {
      err += "asftitle: " + (c.files[name[0] - 'a'] == 'h' ? here : there).path().string() + "/" +
             name + words;
    }
    EXPECT_EQ(run.err, err);
    std::vector<std::string> flushed;
    std::istringstream trace(ReadText(here.path() / "trace"));
    for (std::string call; std::getline(trace, call);) {
      const std::size_t at = call.find("syncfs(");
      if (at == std::string::npos) continue;
      const std::size_t from = call.find('<', at);
      const std::size_t to = call.find('>', from);
      ASSERT_NE(to, std::string::npos) << call;
      flushed.push_back(fs::path(call.substr(from + 1, to - from - 1)).filename().string());
    }
    EXPECT_EQ(flushed, c.flushed);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(StoredTitle(paths[i]), "New " + std::string(1, static_cast<char>('a' + i)));
    }
  }
}

// Standard output that cannot take the records fails the run with its line:
// a listing is not cut short silently, and no file changes without its undo
// record.
TEST(Apply, StandardOutputThatCannotBeWrittenFailsTheRun) {
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"Old A");
  WriteTitled(folder.path() / "b.wma", u"Old B");
  const asf::Bytes a = asftest::ReadFileBytes(folder.path() / "a.wma");
  WriteText(folder.path() / "list", "a.wma\tNew A\nb.wma\tNew B\n");
  const std::string full = "asftitle: standard output: the disk is full (ERROR_DISK_FULL, 0x80070070)\n";
  for (const char* command :
       {" --list a.wma b.wma > /dev/full", " --apply list > /dev/full"}) {
    SCOPED_TRACE(command);
    const ProcessResult run =
        e2e::Run({"/bin/sh", "-c", e2e::AsftitleBinary() + command}, {}, folder.path());
    EXPECT_EQ(run.exit_code, kDiskFullExit);
    EXPECT_EQ(run.err, full);
  }
  EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "a.wma"), a);
  EXPECT_EQ(StoredTitle(folder.path() / "b.wma"), "Old B");
}

// On a terminal, a batch that runs past a second shows "done of total" on
// one line, cleared before a failure's line and at the end, where a line
// counts the files changed, unchanged and failed; a pipe gets none of it.
TEST(Apply, ShowsProgressOnATerminalOnly) {
  if (!e2e::FindOnPath("script")) ASFTEST_SKIP() << "script (Debian: bsdutils) is not installed";
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"A");
  WriteTitled(folder.path() / "b.wma", u"B");
  WriteTitled(folder.path() / "c.wma", u"C");
  WriteText(folder.path() / "list", "a.wma\t1\nb.wma\t2\nmissing.wma\t3\nc.wma\t4\n");
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    // The run waits for b.wma's lock for a second and a half.
    const int locked = ::open((folder.path() / "b.wma").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(locked, LOCK_EX), 0);
    std::thread release([locked] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::close(locked);
    });
    const std::string command = e2e::AsftitleBinary() + " --apply list > undo";
    // script runs the command on a new terminal and copies what it shows.
    const ProcessResult run =
        terminal ? e2e::Run({"script", "-qec", command, "/dev/null"}, {}, folder.path())
                 : e2e::Run({"/bin/sh", "-c", command}, {}, folder.path());
    release.join();
    EXPECT_EQ(run.exit_code, 2);
    const std::string failure =
        "asftitle: missing.wma: no such file (ERROR_FILE_NOT_FOUND, 0x80070002)";
    if (terminal) {
      const std::string cleared = "\r\x1b[K";
      EXPECT_NE(run.out.find("\rasftitle: 2 of 4 files\x1b[K" + cleared + failure),
                std::string::npos)
          << run.out;
      // Cleared before the closing line, which counts the files.
      const std::string closing = cleared + "asftitle: 3 changed, 0 unchanged, 1 failed\r\n";
      ASSERT_GE(run.out.size(), closing.size()) << run.out;
      EXPECT_EQ(run.out.substr(run.out.size() - closing.size()), closing) << run.out;
    } else {
      EXPECT_EQ(run.err, failure + "\n");
    }
  }
}

// Each file's bytes and modification time, in the order named.
std::vector<std::pair<asf::Bytes, std::int64_t>> BytesAndTimes(
    const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<std::pair<asf::Bytes, std::int64_t>> state;
  for (const std::string& name : names) {
    struct stat status {};
    ::stat((folder / name).c_str(), &status);
    state.emplace_back(asftest::ReadFileBytes(folder / name),
                       status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec);
  }
  return state;
}

// The events inotify saw in a folder since `watch` was set on it, as the
// names they concern.
std::vector<std::string> WatchedNames(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char events[4096];
  for (ssize_t length; (length = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      names.emplace_back(event->len > 0 ? event->name : "");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

// --undo FILE: the run creates FILE (mode 0666 less the umask) and writes the
// undo list there, standard output getting nothing. A name that exists, a
// symbolic link even to nothing, is refused before any listed file is
// opened, and left as it is; so is a list refused, which creates nothing.
TEST(ApplyUndo, CreatesItsFileAndNeverOverwritesOne) {
  asftest::TempDir folder;
  asftest::TempDir lists;
  WriteTitled(folder.path() / "a.wma", u"Old A");
  WriteTitled(folder.path() / "b.wma", u"Old B");
  WriteText(lists.path() / "list", "a.wma\tNew A\nb.wma\tNew B\n");
  const fs::path undo = lists.path() / "undo.tsv";
  const auto apply = [&](const std::string& list, const fs::path& undo_file) {
    return e2e::Run({"/bin/sh", "-c",
                     "umask 027 && exec " + e2e::AsftitleBinary() + " --apply " + list +
                         " --undo " + undo_file.string()},
                    {}, folder.path());
  };
  const ProcessResult first = apply((lists.path() / "list").string(), undo);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ReadText(undo), "a.wma\tOld A\nb.wma\tOld B\n");
  struct stat status {};
  ASSERT_EQ(::stat(undo.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "New A");

  fs::create_symlink(lists.path() / "nowhere", lists.path() / "dangling");
  fs::create_symlink(undo, lists.path() / "to-undo");
  WriteText(lists.path() / "bad", "a.wma\tA\nb.wma B\n");
  WriteText(lists.path() / "back", "a.wma\tOld A\nb.wma\tOld B\n");
  struct Case {
    const char* name;
    std::string list;
    fs::path undo_file;
    int exit_code;
    std::string err;
  };
  const auto refused = [&](const fs::path& name) {
    return "asftitle: the undo list's file exists already: " + name.string() +
           " (an undo list never overwrites a file: give --undo a new name, or move that file "
           "away)\n";
  };
  const std::vector<Case> cases = {
      {"the undo list of the last run", "back", undo, 0x50, refused(undo)},
      {"a symbolic link to it", "back", lists.path() / "to-undo", 0x50,
       refused(lists.path() / "to-undo")},
      {"a symbolic link to nothing", "back", lists.path() / "dangling", 0x50,
       refused(lists.path() / "dangling")},
      {"in a folder that does not exist", "back", lists.path() / "none" / "undo.tsv", 3,
       "asftitle: " + (lists.path() / "none" / "undo.tsv").string() +
           ": a folder on the path does not exist (ERROR_PATH_NOT_FOUND, 0x80070003)\n"},
      {"for a list refused", "bad", lists.path() / "new.tsv", kInvalidArgumentExit,
       "asftitle: record 2 of the list: no tab between the name and the title\n"},
  };
  const std::vector<std::string> names = {"a.wma", "b.wma"};
  const auto before = BytesAndTimes(folder.path(), names);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(), IN_OPEN), 0);
    const ProcessResult run = apply((lists.path() / c.list).string(), c.undo_file);
    EXPECT_EQ(WatchedNames(watch), std::vector<std::string>{}) << "a listed file was opened";
    ::close(watch);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(BytesAndTimes(folder.path(), names), before);
  EXPECT_EQ(ReadText(undo), "a.wma\tOld A\nb.wma\tOld B\n");
  EXPECT_FALSE(fs::exists(lists.path() / "nowhere"));
  EXPECT_FALSE(fs::exists(lists.path() / "new.tsv"));
}

// The undo list's file is made durable before any file of a group changes,
// as standard output in a regular file is: the first time with its whole
// file system (syncfs: its name is new), then its data alone (fdatasync).
// Seen in the system calls, with groups of two (ulimit -n).
TEST(ApplyUndo, MakesItsFileDurableBeforeEachGroupChanges) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to see the calls";
  asftest::TempDir folder;
  std::string list;
  for (int i = 0; i < 4; ++i) {
    WriteTitled(folder.path() / Numbered("f", i, ".wma"), u"Old");
    list += Numbered("f", i, ".wma\tNew\n");
  }
  WriteText(folder.path() / "list", list);
  // Under the sanitizers, the leak check cannot run beneath a tracer.
  const ProcessResult run = e2e::Run(
      {"/bin/sh", "-c",
       "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; ulimit -n 24 && "
       "exec " + strace.string() + " -qq -o trace -e trace=openat,syncfs,fdatasync,pwrite64 " +
           e2e::AsftitleBinary() + " --apply list --undo undo.tsv"},
      {}, folder.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The calls on the undo list's descriptor, and the writes in place.
  std::vector<std::string> calls;
  std::string undo_fd;
  std::istringstream trace(ReadText(folder.path() / "trace"));
  for (std::string line; std::getline(trace, line);) {
    if (line.find("\"undo.tsv\"") != std::string::npos) {
      undo_fd = line.substr(line.rfind("= ") + 2);
    } else if (!undo_fd.empty() && (line.starts_with("syncfs(" + undo_fd + ")") ||
                                    line.starts_with("fdatasync(" + undo_fd + ")"))) {
      calls.push_back(line.substr(0, line.find('(')) + " of the undo list");
    } else if (line.starts_with("pwrite64(")) {
      calls.push_back("a write in place");
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"syncfs of the undo list", "a write in place",
                                             "a write in place", "fdatasync of the undo list",
                                             "a write in place", "a write in place"}));
  EXPECT_EQ(ReadText(folder.path() / "undo.tsv"),
            "f0.wma\tOld\nf1.wma\tOld\nf2.wma\tOld\nf3.wma\tOld\n");
}

// With standard output a terminal, --apply without --undo would leave its
// undo list on the screen alone: it is refused before any file is opened.
// --undo FILE or --no-undo lets it run, printing nothing there; a dry run
// prints the records there.
TEST(ApplyUndo, RefusesATerminalAsTheOnlyCopyOfTheUndoList) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int exit_code;
    std::string out;
    std::string err;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"no undo list named",
       {},
       kInvalidArgumentExit,
       "",
       "asftitle: the undo list would go to the terminal, which cannot give it back (give "
       "--undo FILE to keep it, or --no-undo to go without one)\n",
       false},
      {"--undo", {"--undo", "undo.tsv"}, 0, "", "", true},
      {"--no-undo", {"--no-undo"}, 0, "", "", true},
      {"a dry run", {"-n"}, 0, "a.wma\tOld\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::TempDir folder;
    WriteTitled(folder.path() / "a.wma", u"Old");
    WriteText(folder.path() / "list", "a.wma\tNew\n");
    const asf::Bytes before = asftest::ReadFileBytes(folder.path() / "a.wma");
    std::vector<std::string> argv = {e2e::AsftitleBinary(), "--apply", "list"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const ProcessResult run = e2e::RunOnTerminal(argv, {}, folder.path());
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    if (c.changed) {
      EXPECT_EQ(StoredTitle(folder.path() / "a.wma"), "New");
    } else {
      EXPECT_EQ(asftest::ReadFileBytes(folder.path() / "a.wma"), before);
    }
  }
}

// A stopped run resumed by running its list again: the second undo list
// holds only the files the second run changed, so the two undo lists name
// no file twice and, applied in either order, give every title back.
TEST(ApplyUndo, ListsOfAResumedRunGoBackInEitherOrder) {
  for (const bool newest_first : {true, false}) {
    SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
    asftest::TempDir folder;
    std::string list;
    std::string first_part;  // what a run stopped after three records did
    for (int i = 0; i < 6; ++i) {
      const std::string name = Numbered("f", i, ".wma");
      WriteTitled(folder.path() / name,
                  u"Old " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
      list += name + Numbered("\tNew ", i, "\n");
      if (i < 3) first_part = list;
    }
    WriteText(folder.path() / "first", first_part);
    WriteText(folder.path() / "list", list);
    const auto apply = [&](const char* list_name, const char* undo) {
      const ProcessResult run = e2e::Run(
          {e2e::AsftitleBinary(), "--apply", list_name, "--undo", undo}, {}, folder.path());
      EXPECT_EQ(run.exit_code, 0) << run.err;
    };
    apply("first", "undo1");
    apply("list", "undo2");
    EXPECT_EQ(ReadText(folder.path() / "undo2"), "f3.wma\tOld 3\nf4.wma\tOld 4\nf5.wma\tOld 5\n");
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(StoredTitle(folder.path() / Numbered("f", i, ".wma")), Numbered("New ", i));
    }
    apply(newest_first ? "undo2" : "undo1", "redo1");
    apply(newest_first ? "undo1" : "undo2", "redo2");
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(StoredTitle(folder.path() / Numbered("f", i, ".wma")), Numbered("Old ", i));
    }
  }
}

struct StoppedRun {
  const char* name;
  int signal;
  bool terminal;  // standard error
};

void PrintTo(const StoppedRun& run, std::ostream* os) { *os << run.name; }

class AStoppedRun : public testing::TestWithParam<StoppedRun> {};

// A signal to stop, sent while the run waits for the fourth file's lock,
// ends it once that file is read: the four files whose records are out
// change, their records are in the undo list, the last two files stay as
// they were, and one line tells where the list stopped and what was done
// (on a terminal, in place of the closing line). Run again, the list
// changes the rest, with an undo list of their records alone.
TEST_P(AStoppedRun, FinishesTheFilesItRecordedAndSaysWhereTheListStopped) {
  const StoppedRun& c = GetParam();
  asftest::TempDir folder;
  constexpr int kFiles = 6;
  std::string list;
  std::string recorded;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Numbered("f", i, ".wma");
    WriteTitled(folder.path() / name, u"Old " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    list += name + Numbered("\tNew ", i, "\n");
    if (i < 4) recorded += name + Numbered("\tOld ", i, "\n");
  }
  WriteText(folder.path() / "list", list);
  const int locked = ::open((folder.path() / "f3.wma").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(::flock(locked, LOCK_EX), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(), IN_OPEN), 0);
  // The run opens the fourth file twice: while it holds the three before
  // it, which it then changes, letting that file go; then alone, when it
  // waits for its lock.
  const auto stop = [&](pid_t child) {
    for (int opened = 0; opened < 2;) {
      alignas(inotify_event) char events[4096];
      const ssize_t length = ::read(watch, events, sizeof events);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string(event->name) == "f3.wma") ++opened;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::kill(child, c.signal);
    ::close(locked);
  };
  const std::vector<std::string> argv = {e2e::AsftitleBinary(), "--apply", "list", "--undo",
                                         "undo"};
  const ProcessResult run =
      c.terminal ? e2e::RunOnTerminal(argv, {}, folder.path(), e2e::Stream::kErrors, stop)
                 : e2e::RunWhile(argv, {}, folder.path(), stop);
  ::close(watch);
  constexpr int kCancelledExit = 0xC7;  // low byte of ERROR_CANCELLED
  EXPECT_EQ(run.exit_code, kCancelledExit) << run.err;
  const std::string line = std::string("asftitle: stopped by ") + c.name +
                           " after record 4 of 6: 4 changed, 0 unchanged, 0 failed (run the "
                           "same list again to go on)\n";
  if (c.terminal) {
    // Past a second, a progress line may have come and gone before it.
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line);
  } else {
    EXPECT_EQ(run.err, line);
  }
  EXPECT_EQ(ReadText(folder.path() / "undo"), recorded);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(StoredTitle(folder.path() / Numbered("f", i, ".wma")),
              Numbered(i < 4 ? "New " : "Old ", i));
  }

  const ProcessResult resumed =
      e2e::Run({e2e::AsftitleBinary(), "--apply", "list", "--undo", "undo2"}, {}, folder.path());
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(ReadText(folder.path() / "undo2"), "f4.wma\tOld 4\nf5.wma\tOld 5\n");
}

INSTANTIATE_TEST_SUITE_P(Apply, AStoppedRun,
                         testing::Values(StoppedRun{"SIGINT", SIGINT, true},
                                         StoppedRun{"SIGTERM", SIGTERM, false},
                                         StoppedRun{"SIGHUP", SIGHUP, false}),
                         [](const testing::TestParamInfo<StoppedRun>& run) {
                           return run.param.name;
                         });

// A dry run reads each file and prints the record of each that would change,
// as the undo list would hold it, and changes nothing: no file is opened for
// writing, and bytes and times stay. A file that cannot be read fails as in
// a run.
TEST(ApplyDryRun, PrintsTheRecordsOfTheFilesThatWouldChangeAndChangesNothing) {
  asftest::TempDir folder;
  WriteTitled(folder.path() / "a.wma", u"Same");
  WriteTitled(folder.path() / "b.wma", u"Old B");
  WriteText(folder.path() / "text.wma", "not ASF");
  WriteText(folder.path() / "list", "a.wma\tSame\ntext.wma\tX\nb.wma\tNew B\n");
  const std::vector<std::string> names = {"a.wma", "b.wma", "text.wma"};
  const auto before = BytesAndTimes(folder.path(), names);
  struct stat a_before {};
  ::stat((folder.path() / "a.wma").c_str(), &a_before);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(
      ::inotify_add_watch(watch, folder.path().c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE), 0);
  for (const char* option : {"-n", "--dry-run"}) {
    SCOPED_TRACE(option);
    const ProcessResult run =
        e2e::Run({e2e::AsftitleBinary(), "--apply", option, "list"}, {}, folder.path());
    EXPECT_EQ(run.exit_code, 0xF9);  // ASF_E_NOHEADEROBJECT, the first failure
    EXPECT_EQ(run.out, "b.wma\tOld B\n");
    EXPECT_EQ(run.err, "asftitle: text.wma: not an ASF file (ASF_E_NOHEADEROBJECT, 0xC00D07F9)\n");
  }
  EXPECT_EQ(WatchedNames(watch), std::vector<std::string>{}) << "a file was written";
  ::close(watch);
  EXPECT_EQ(BytesAndTimes(folder.path(), names), before);
  struct stat a_after {};
  ::stat((folder.path() / "a.wma").c_str(), &a_after);
  EXPECT_EQ(a_after.st_ctim.tv_nsec, a_before.st_ctim.tv_nsec);
  EXPECT_EQ(a_after.st_ctim.tv_sec, a_before.st_ctim.tv_sec);
}

// The number of times `needle` occurs in `bytes`.
std::size_t Occurrences(const asf::Bytes& bytes, const asf::Bytes& needle) {
  std::size_t count = 0;
  for (auto at = bytes.begin();
       (at = std::search(at, bytes.end(), needle.begin(), needle.end())) != bytes.end(); ++at) {
    ++count;
  }
  return count;
}

asf::Bytes Utf16Le(std::u16string_view text) {
  asf::Bytes bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// The undo list brings back the title every reader shows: where the file's
// copies of the title differed before, each copy takes that title.
TEST(ApplyUndo, GivesBackTheShownTitleToEveryCopy) {
  asftest::TempDir folder;
  asftest::FileLayout fixture;
  fixture.content_description = asftest::ContentFields(u"Shown", u"Some author");
  fixture.extended_content =
      std::vector<asf::ContentDescriptor>{asftest::StringDescriptor(u"Title", u"Stale")};
  fixture.metadata = std::vector<asf::MetadataRecord>{asftest::StringRecord(u"Title", u"Stale")};
  const fs::path file = folder.path() / "a.wma";
  asftest::WriteFileBytes(file, asftest::BuildFile(fixture));
  WriteText(folder.path() / "list", "a.wma\tNew\n");
  const ProcessResult applied =
      e2e::Run({e2e::AsftitleBinary(), "--apply", "list", "--undo", "undo"}, {}, folder.path());
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(ReadText(folder.path() / "undo"), "a.wma\tShown\n");
  const ProcessResult undone =
      e2e::Run({e2e::AsftitleBinary(), "--apply", "undo", "--undo", "redo"}, {}, folder.path());
  ASSERT_EQ(undone.exit_code, 0) << undone.err;
  const asf::Bytes bytes = asftest::ReadFileBytes(file);
  EXPECT_EQ(StoredTitle(file), "Shown");
  EXPECT_EQ(Occurrences(bytes, Utf16Le(u"Stale")), 0u);
  EXPECT_EQ(Occurrences(bytes, Utf16Le(u"Shown")), 3u);
}

// The progress line stays until the next replaces it, and a record never
// starts behind its text. --apply in groups of two, each file replaced (its
// media copied), with standard output in a file: a copy's end clears no
// line but its own, so the one clear is the last thing shown. --list with
// standard output on the same terminal: each record takes the progress
// line's place, at the start of a line, and the line is drawn again below
// it. Each run waits a second and more for a file another program holds,
// so that progress shows.
TEST(Apply, KeepsTheProgressLineAndStartsNoRecordBehindIt) {
  if (!e2e::FindOnPath("script")) ASFTEST_SKIP() << "script (Debian: bsdutils) is not installed";
  asftest::TempDir folder;
  constexpr int kFiles = 6;
  std::string list;
  std::string names;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Numbered("f", i, ".wma");
    WriteTitled(folder.path() / name, u"Old");
    list += name + "\t" + std::string(3000, static_cast<char>('A' + i)) + "\n";
    names += " " + name;
  }
  WriteText(folder.path() / "list", list);
  const std::string cleared = "\r\x1b[K";
  const std::string progress = "\rasftitle: ";
  // script runs the command on a new terminal and copies what it shows.
  const auto on_terminal = [&](const std::string& command, const char* held) {
    const int locked = ::open((folder.path() / held).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(locked, LOCK_EX), 0);
    std::thread release([locked] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      ::close(locked);
    });
    const ProcessResult run = e2e::Run({"script", "-qec", command, "/dev/null"}, {}, folder.path());
    release.join();
    EXPECT_EQ(run.exit_code, 0);
    return run.out;
  };

  const std::string listed = on_terminal(e2e::AsftitleBinary() + " --list" + names, "f1.wma");
  SCOPED_TRACE(listed);
  EXPECT_NE(listed.find(progress), std::string::npos);
  EXPECT_EQ(listed.substr(listed.size() - cleared.size()), cleared);
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t at = listed.find(Numbered("f", i, ".wma\tOld"));
    ASSERT_NE(at, std::string::npos);
    const std::string before = listed.substr(0, at);
    EXPECT_TRUE(before.empty() || before.back() == '\n' || before.ends_with(cleared))
        << "f" << i << " starts behind other text";
    // Once progress shows, it is drawn again after each record.
    if (before.find(progress) != std::string::npos) {
      EXPECT_EQ(listed.find(progress, at), listed.find('\n', at) + 1) << "f" << i;
    }
  }

  const std::string applied = on_terminal(
      "ulimit -n 24 && exec " + e2e::AsftitleBinary() + " --apply list > undo", "f0.wma");
  SCOPED_TRACE(applied);
  EXPECT_EQ(applied.find(progress), 0u);
  // The one clear, followed by the run's closing line alone.
  const std::size_t clear = applied.find(cleared);
  ASSERT_NE(clear, std::string::npos);
  EXPECT_EQ(applied.substr(clear + cleared.size()),
            "asftitle: 6 changed, 0 unchanged, 0 failed\r\n");
}

}  // namespace
