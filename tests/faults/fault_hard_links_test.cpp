// End to end: a file with several hard links, refused, split or retitled
// for every name, and a killed rewrite that kept them put back.
#include "fault_fixture.h"

namespace fault_e2e {
namespace {

// --- Hard links ---------------------------------------------------------------

// The title each name of a file shows.
std::vector<std::string> TitlesAt(const std::vector<fs::path>& names) {
  std::vector<std::string> titles;
  for (const fs::path& name : names) titles.push_back(e2e::Run({name.string()}).out);
  return titles;
}

// A file with three names whose change needs a new file: refused, with the
// way forward named; split, this name alone shows the new title; links kept,
// every name does and the file keeps its inode. A change that fits in place
// is written there for every name, but split, this name gets a new file and
// the other names keep the old one, never written. Nothing stays beside it.
TEST_F(FaultTest, AFileWithThreeHardLinksIsRefusedSplitOrRetitledForEveryName) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // before FILE TITLE; --apply: the whole line
    const std::string& title;
    int exit_code;
    bool this_name_new;
    bool other_names_new;
  } const cases[] = {
      {"refused", {}, kLongTitle, kNotSupported, false, false},
      {"split", {"--split-links"}, kLongTitle, 0, true, false},
      {"links kept", {"--keep-links"}, kLongTitle, 0, true, true},
      {"links kept, in a list", {"--apply", "--keep-links", "list"}, kLongTitle, 0, true, true},
      {"fits in place", {}, kShortTitle, 0, true, true},
      {"fits in place, links kept", {"--keep-links"}, kShortTitle, 0, true, true},
      {"fits in place, split", {"--split-links"}, kShortTitle, 0, true, false},
      {"fits in place, split, in a list", {"--apply", "--split-links", "list"}, kShortTitle, 0,
       true, false},
  };
  const Bytes file = TestFile();
  const std::string old_title = "Title\n";
  for (const Case& c : cases) {
    const std::string new_title = c.title + "\n";
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    fs::create_directory(folder);
    const std::vector<fs::path> names = {folder / "a.wma", folder / "b.wma", folder / "c.wma"};
    asftest::WriteFileBytes(names[0], file);
    fs::create_hard_link(names[0], names[1]);
    fs::create_hard_link(names[0], names[2]);
    struct stat before {};
    ASSERT_EQ(stat(names[0].c_str(), &before), 0);

    std::vector<std::string> arguments = c.arguments;
    if (arguments.empty() || arguments.front() != "--apply") {
      arguments.push_back(names[0].string());
      arguments.push_back(c.title);
    } else {
      const std::string list = names[0].string() + "\t" + c.title + "\n";
      asftest::WriteFileBytes(folder / "list", asftest::Bytes(list.begin(), list.end()));
      arguments.back() = (folder / "list").string();
    }
    const e2e::Result r = e2e::Run(arguments);
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << e2e::Describe(r);
    if (c.exit_code == kNotSupported) {
      EXPECT_EQ(r.err, "asftitle: " + names[0].string() +
                           ": the file has several hard links and the change needs a new file: "
                           "--split-links gives this name its own, --keep-links rewrites the file "
                           "in place for every name (ERROR_NOT_SUPPORTED, 0x80070032)\n");
    }
    const std::string& shown_here = c.this_name_new ? new_title : old_title;
    const std::string& shown_there = c.other_names_new ? new_title : old_title;
    EXPECT_EQ(TitlesAt(names), (std::vector<std::string>{shown_here, shown_there, shown_there}));
    struct stat after {};
    ASSERT_EQ(stat(names[0].c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.other_names_new || !c.this_name_new);
    EXPECT_EQ(after.st_nlink, c.this_name_new && !c.other_names_new ? 1u : 3u);
    if (!c.other_names_new) {
      for (const fs::path& other : {names[1], names[2]}) {
        EXPECT_EQ(asftest::ReadFileBytes(other), file) << other;
        struct stat kept {};
        ASSERT_EQ(stat(other.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, before.st_ino) << other;
      }
    }
    std::set<std::string> expected_entries = {"a.wma", "b.wma", "c.wma"};
    if (arguments.front() == "--apply") expected_entries.insert("list");
    EXPECT_EQ(Entries(folder), expected_entries);
  }
}

// A rewrite that keeps the links, killed once the media moved and before the
// header is written, leaves the file half written and its backup beside it.
// A query reads the backup; the next run that changes the file puts it back
// first, in place, then retitles it for every name.
TEST_F(FaultTest, AKilledRewriteKeepingLinksIsPutBackByTheNextRun) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to kill the run";
  const Bytes file = TestFile();
  const fs::path path = root_ / "a.wma";
  const fs::path other = root_ / "b.wma";
  asftest::WriteFileBytes(path, file);
  fs::create_hard_link(path, other);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  e2e::Options killed_at_header;
  killed_at_header.program = strace;
  e2e::Run({"-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
            "inject=pwrite64:signal=KILL", "--", e2e::Program(), "--keep-links", path.string(),
            kLongTitle},
           killed_at_header);
  const std::string backup = ".asftitle~a.wma~" + std::to_string(before.st_ino);
  ASSERT_EQ(Entries(root_), (std::set<std::string>{"a.wma", "b.wma", backup}));
  EXPECT_EQ(asftest::ReadFileBytes(root_ / backup), file);
  const Bytes half_written = asftest::ReadFileBytes(path);
  ASSERT_NE(half_written, file);

  const e2e::Result query = e2e::Run({path.string()});
  EXPECT_EQ(query.exit_code, 0) << e2e::Describe(query);
  EXPECT_EQ(query.out, "Title\n");
  EXPECT_EQ(asftest::ReadFileBytes(path), half_written);

  const e2e::Result retitle = e2e::Run({path.string(), kShortTitle});
  EXPECT_EQ(retitle.exit_code, 0) << e2e::Describe(retitle);
  EXPECT_EQ(retitle.out, "Title\n");
  EXPECT_EQ(TitlesAt({path, other}), (std::vector<std::string>{kShortTitle + "\n", kShortTitle + "\n"}));
  EXPECT_EQ(asftest::ReadFileBytes(path).size(), file.size());
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Entries(root_), (std::set<std::string>{"a.wma", "b.wma"}));
}

// --- The backup of a rewrite that keeps the links ----------------------------

// The record that passes a planted file off as the backup of the file at
// `path`, written from all that the file shows anyone who may read it: the
// best forgery another user can make.
std::string ForgedRecord(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  int generation = 0;
  const bool has_generation = ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
  struct statx extended {};
  const bool has_birth = statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 &&
                         (extended.stx_mask & STATX_BTIME) != 0;
  close(fd);
  const auto ns = [](std::int64_t seconds, std::int64_t nanoseconds) {
    return std::to_string(seconds * 1'000'000'000 + nanoseconds);
  };
  return "asftitle-backup 1 " + std::to_string(status.st_dev) + " " +
         std::to_string(status.st_ino) + " " +
         (has_generation ? std::to_string(static_cast<std::uint32_t>(generation)) : "-") + " " +
         (has_birth ? ns(extended.stx_btime.tv_sec, extended.stx_btime.tv_nsec) : "-") + " " +
         std::to_string(status.st_size) + " " + ns(status.st_mtim.tv_sec, status.st_mtim.tv_nsec) +
         " " + ns(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
}

// As the user `uid`, in a child: puts `bytes` at `planted` marked with `record`.
void PlantAs(uid_t uid, const fs::path& planted, const Bytes& bytes, const std::string& record) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    const int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool made = fd >= 0 &&
                      write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                      fsetxattr(fd, "user.asftitle.backup", record.data(), record.size(), 0) == 0;
    _exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// In a shared sticky folder, another user plants a file at the name of a
// file's backup, marked with a record forged to match the file in every
// value it shows. Its owner gives it away: it is never read nor put back,
// and a run that would write is refused, for the file's owner and for root
// (a list applied, without --keep-links), through either name.
TEST_F(FaultTest, AnotherUsersFileAtTheBackupNameIsNeverReadNorPutBack) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as two other users";
  constexpr uid_t kPlanter = 4242;
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  const fs::path path = folder / "a.wma";
  const fs::path other = folder / "b.wma";
  const Bytes file = TestFile();
  asftest::FileLayout layout;
  layout.content_description = asftest::ContentFields(u"Planted");
  const Bytes planted_bytes = asftest::BuildFile(layout);
  struct Case {
    const char* name;
    uid_t owner;
    bool apply;
  } const cases[] = {
      {"the owner's retitle", kNobody, false},
      {"root's list", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(other);
    asftest::WriteFileBytes(path, file);
    fs::create_hard_link(path, other);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    const fs::path backup_name = folder / (".asftitle~a.wma~" + std::to_string(status.st_ino));
    ASSERT_NO_FATAL_FAILURE(PlantAs(kPlanter, backup_name, planted_bytes, ForgedRecord(path)));

    const e2e::Options as_owner = c.owner == kNobody ? AsNobody() : e2e::Options{};
    std::vector<std::string> arguments = {path.string(), kShortTitle};
    if (c.apply) {
      const fs::path list = root_ / "list";
      const std::string line = path.string() + "\t" + kShortTitle + "\n";
      asftest::WriteFileBytes(list, Bytes(line.begin(), line.end()));
      arguments = {"--apply", list.string()};
    }
    const e2e::Result r = e2e::Run(arguments, as_owner);
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, kFileExists) << e2e::Describe(r);
    EXPECT_NE(r.err.find(": a file that is not this file's own copy"), std::string::npos) << r.err;
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
    EXPECT_EQ(asftest::ReadFileBytes(backup_name), planted_bytes);
    const e2e::Result query = e2e::Run({path.string()}, as_owner);
    EXPECT_EQ(query.exit_code, 0) << e2e::Describe(query);
    EXPECT_EQ(query.out, "Title\n");
    fs::remove(backup_name);
  }
}

// Runs `arguments` under strace, killed at its `when`th call `call`.
void RunKilledAt(const std::string& call, const std::vector<std::string>& arguments, int when = 1) {
  e2e::Options options;
  options.program = "/usr/bin/strace";
  const std::string inject = "inject=" + call + ":signal=KILL:when=" + std::to_string(when);
  std::vector<std::string> traced = {"-f", "-qq",  "-o", "/dev/null",   "-e", "trace=" + call,
                                     "-e", inject, "--", e2e::Program()};
  traced.insert(traced.end(), arguments.begin(), arguments.end());
  const e2e::Result r = e2e::Run(traced, options);
  EXPECT_TRUE(r.signal == SIGKILL || r.exit_code == 128 + SIGKILL) << e2e::Describe(r);
}

// A rewrite that keeps the links, killed after its last write (before it
// flushed the file, or before it removed its backup): the next run keeps
// the retitled file, removing the backup, and puts nothing back. Where
// another program changed the file since (a tag editor, through the other
// name), the run leaves it as it is, with the backup, and says so.
TEST_F(FaultTest, AFinishedRewriteIsKeptAndALaterChangeIsNeverUndone) {
  if (!fs::exists("/usr/bin/strace")) {
    ASFTEST_SKIP() << "strace is not installed: no way to kill the run";
  }
  const Bytes file = TestFile();
  struct Kill {
    const char* name;
    const char* call;
    int when;
  } const kills[] = {
      // The backup's, its folder's, then the file's.
      {"before the flush", "fsync", 3},
      // The backup's removal.
      {"before the removal", "unlinkat", 1},
  };
  for (const Kill& kill : kills) {
    for (const bool changed_since : {false, true}) {
      SCOPED_TRACE(std::string(kill.name) + (changed_since ? ", changed since" : ", unchanged"));
      const fs::path folder =
          root_ / (std::string(kill.call) + (changed_since ? "-changed" : "-unchanged"));
      fs::create_directory(folder);
      const fs::path path = folder / "a.wma";
      const fs::path other = folder / "b.wma";
      asftest::WriteFileBytes(path, file);
      fs::create_hard_link(path, other);
      struct stat before {};
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      const std::string backup = ".asftitle~a.wma~" + std::to_string(before.st_ino);
      RunKilledAt(kill.call, {"--keep-links", path.string(), kLongTitle}, kill.when);
      ASSERT_EQ(Entries(folder), (std::set<std::string>{"a.wma", "b.wma", backup}));
      EXPECT_EQ(asftest::ReadFileBytes(folder / backup), file);
      ASSERT_EQ(TitlesAt({path}), std::vector<std::string>{kLongTitle + "\n"});
      if (changed_since) {
        // A tag editor's change of one character of the title, in place.
        const Bytes edited = asftest::ReadFileBytes(other);
        const Bytes title_unit = {'L', 0};
        const auto at =
            std::search(edited.begin(), edited.end(), title_unit.begin(), title_unit.end());
        ASSERT_NE(at, edited.end());
        std::fstream stream(other, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp(at - edited.begin());
        stream.put('M');
      }
      const Bytes now = asftest::ReadFileBytes(path);

      const e2e::Result r = e2e::Run({"--keep-links", path.string(), kShortTitle});
      ExpectNoSignalNorReport(r);
      if (changed_since) {
        EXPECT_EQ(r.exit_code, kFileChanged) << e2e::Describe(r);
        EXPECT_NE(r.err.find("another program changed the file since: the file is left as it is"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(asftest::ReadFileBytes(path), now);
        EXPECT_EQ(Entries(folder), (std::set<std::string>{"a.wma", "b.wma", backup}));
        EXPECT_EQ(TitlesAt({path}), std::vector<std::string>{"M" + kLongTitle.substr(1) + "\n"});
      } else {
        EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
        EXPECT_EQ(r.out, kLongTitle + "\n");
        EXPECT_EQ(TitlesAt({path, other}),
                  (std::vector<std::string>{kShortTitle + "\n", kShortTitle + "\n"}));
        EXPECT_EQ(Entries(folder), (std::set<std::string>{"a.wma", "b.wma"}));
      }
    }
  }
}

// A backup left by a killed rewrite outlives its file; a new file at the
// same name that gets the same inode number is not the file it was taken
// of. It is never put back over the new file, nor read in its place.
TEST_F(FaultTest, ABackupOfAFileThatIsGoneIsNeverPutBackOverANewOne) {
  if (!fs::exists("/usr/bin/strace")) {
    ASFTEST_SKIP() << "strace is not installed: no way to kill the run";
  }
  const fs::path folder = root_ / "library";
  fs::create_directory(folder);
  const fs::path path = folder / "a.wma";
  const fs::path other = folder / "b.wma";
  asftest::WriteFileBytes(path, TestFile());
  fs::create_hard_link(path, other);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::string backup = ".asftitle~a.wma~" + std::to_string(before.st_ino);
  RunKilledAt("pwrite64", {"--keep-links", path.string(), kLongTitle});
  ASSERT_TRUE(fs::exists(folder / backup));
  fs::remove(path);
  fs::remove(other);
  // A new song, copied in until it gets the number the old file had.
  asftest::FileLayout layout;
  layout.content_description = asftest::ContentFields(u"New song");
  const Bytes song = asftest::BuildFile(layout);
  std::vector<fs::path> misses;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fs::path copy = folder / ("copy" + std::to_string(attempt));
    asftest::WriteFileBytes(copy, song);
    struct stat status {};
    ASSERT_EQ(stat(copy.c_str(), &status), 0);
    if (status.st_ino == before.st_ino) {
      fs::rename(copy, path);
      break;
    }
    misses.push_back(copy);
  }
  for (const fs::path& miss : misses) fs::remove(miss);
  if (!fs::exists(path)) ASFTEST_SKIP() << "the file system here gave no new file the freed number";

  const e2e::Result query = e2e::Run({path.string()});
  EXPECT_EQ(query.exit_code, 0) << e2e::Describe(query);
  EXPECT_EQ(query.out, "New song\n");
  const e2e::Result r = e2e::Run({path.string(), kShortTitle});
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kFileExists) << e2e::Describe(r);
  EXPECT_NE(r.err.find(": a file that is not this file's own copy"), std::string::npos) << r.err;
  EXPECT_EQ(asftest::ReadFileBytes(path), song);
  EXPECT_EQ(Entries(folder), (std::set<std::string>{"a.wma", backup}));
}

}  // namespace
}  // namespace fault_e2e
