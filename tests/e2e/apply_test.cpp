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
  EXPECT_EQ(unchanged.out, listed.out);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(asftest::ReadFileBytes(folder.path() / names[i]), originals[i]) << names[i];
  }

  const std::vector<std::string> titles = {"Retitled: plain ASCII", "Café déjà vu", "東京の夜",
                                           "Night 🌙", ""};
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += Separated(names[i], titles[i % titles.size()], form.null_separated);
  }
  WriteText(folder.path() / "new", list);
  const ProcessResult applied = apply("new");
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.err, "");
  EXPECT_EQ(applied.out, listed.out) << "the undo list is the listing from before";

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
  EXPECT_EQ(undone.out, list);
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
      {"cut short", "a.wma\tA\nb.wma\tB", record + ": the list ends within the record, before its line feed\n"},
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
  EXPECT_EQ(run.out, "a.wma\tSame\nb.wma\tOld\n");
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
// "PREFIX" followed by `i`, built by appending: GCC 12's release warnings
// take a literal added to a temporary string for an overlapping copy.
std::string Numbered(const char* prefix, int i, const char* suffix = "") {
  std::string text = prefix;
  text += std::to_string(i);
  text += suffix;
  return text;
}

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
// one line, cleared before a failure's line and at the end; a pipe gets
// none of it.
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
      EXPECT_EQ(run.out.substr(run.out.size() - cleared.size()), cleared) << run.out;
    } else {
      EXPECT_EQ(run.err, failure + "\n");
    }
  }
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
  EXPECT_EQ(applied.find(cleared), applied.size() - cleared.size());
}

}  // namespace
