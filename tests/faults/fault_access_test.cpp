// Real faults, end to end: permissions, read-only files and mounts, another
// program's lock, another user's file, and inode flags that forbid renaming.
#include "fault_fixture.h"

namespace fault_e2e {
namespace {

// --- Permissions ------------------------------------------------------------

TEST_F(FaultTest, AReadOnlyFileIsReadButNotWritten) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const std::string& title : {kShortTitle, kLongTitle}) {
    const e2e::Result r = e2e::Run({path.string(), title}, AsNobody());
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, kAccessDenied) << e2e::Describe(r);
    EXPECT_EQ(r.out, "Title\n");
    EXPECT_EQ(r.err, "asftitle: " + path.string() +
                         ": no permission to write the file (E_ACCESSDENIED, 0x80070005)\n");
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
    EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
  }
  const e2e::Result query = e2e::Run({path.string()}, AsNobody());
  ExpectNoSignalNorReport(query);
  EXPECT_EQ(query.exit_code, 0) << e2e::Describe(query);
  EXPECT_EQ(query.out, "Title\n");
}

// "Read-only" is "not writable by the user who runs it": root may write a
// file whose mode has no write bits, and so the program edits it, in place
// or by replacing it, and the file keeps its mode.
TEST_F(FaultTest, AFileWithoutWriteBitsIsEditedByRoot) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root";
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, TestFile());
  fs::permissions(path, read_only);
  for (const std::string& title : {kShortTitle, kLongTitle}) {
    const e2e::Result r = e2e::Run({path.string(), title});
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
    EXPECT_EQ(e2e::Run({path.string()}).out, title + "\n");
    EXPECT_EQ(fs::status(path).permissions(), read_only);
    EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
  }
}

TEST_F(FaultTest, AReadOnlyMountIsReadButNotWritten) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to mount";
  const Bytes file = TestFile();
  fs::create_directory(root_ / "data");
  asftest::WriteFileBytes(root_ / "data" / "song.wma", file);
  const fs::path view = root_ / "view";
  fs::create_directory(view);
  if (mount((root_ / "data").c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ASFTEST_SKIP() << "bind mounts are not permitted here";
  }
  mounts_.push_back(view);
  ASSERT_EQ(mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  for (const std::string& title : {kShortTitle, kLongTitle}) {
    const e2e::Result r = e2e::Run({(view / "song.wma").string(), title});
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, kAccessDenied) << e2e::Describe(r);
    EXPECT_EQ(r.out, "Title\n");
    EXPECT_EQ(r.err, "asftitle: " + (view / "song.wma").string() +
                         ": the file system is mounted read-only (E_ACCESSDENIED, 0x80070005)\n");
    EXPECT_EQ(asftest::ReadFileBytes(root_ / "data" / "song.wma"), file);
    EXPECT_EQ(Entries(root_ / "data"), std::set<std::string>{"song.wma"});
  }
}

TEST_F(FaultTest, AFolderWithoutWritePermissionTakesInPlaceEditsButNoRewrite) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";  // root_ is root's, 0755
  asftest::WriteFileBytes(path, file);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);

  const e2e::Result rewrite = e2e::Run({path.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(rewrite);
  EXPECT_EQ(rewrite.exit_code, kAccessDenied) << e2e::Describe(rewrite);
  EXPECT_EQ(rewrite.out, "Title\n");
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});

  const e2e::Result in_place = e2e::Run({path.string(), kShortTitle}, AsNobody());
  ExpectNoSignalNorReport(in_place);
  EXPECT_EQ(in_place.exit_code, 0) << e2e::Describe(in_place);
  EXPECT_EQ(e2e::Run({path.string(), kShortTitle}, AsNobody()).out, kShortTitle + "\n");
  EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
}

// --- Another program's lock ------------------------------------------------

TEST_F(FaultTest, ALockHeldByAnotherProgramIsWaitedFor) {
  // flock(1) holds the file's lock for a second: the program waits for it,
  // then stores the title. (The bounded wait's end is in media_file_test.)
  if (access("/usr/bin/flock", X_OK) != 0) ASFTEST_SKIP() << "needs flock(1) from util-linux";
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);
  const pid_t holder = fork();
  ASSERT_NE(holder, -1);
  if (holder == 0) {
    execl("/usr/bin/flock", "flock", path.c_str(), "sleep", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until flock(1) has the lock, a probe takes it (and gives it back).
  const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    held = flock(probe, LOCK_EX | LOCK_NB) != 0;
    if (!held) {
      flock(probe, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  close(probe);
  ASSERT_TRUE(held) << "flock(1) never took the lock";

  const e2e::Result r = e2e::Run({path.string(), kShortTitle});
  int holder_status = 0;
  waitpid(holder, &holder_status, 0);
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
  EXPECT_EQ(r.out, "Title\n");
  EXPECT_EQ(e2e::Run({path.string(), kShortTitle}).out, kShortTitle + "\n");
  EXPECT_TRUE(WIFEXITED(holder_status) && WEXITSTATUS(holder_status) == 0) << holder_status;
}

TEST_F(FaultTest, AnotherUsersFileWritableThroughItsGroupIsNotGivenAway) {
  // nobody may write root's file through its group, and create files in the
  // folder; a rewrite would make the file nobody's, so it is refused.
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  const Bytes file = TestFile();
  const fs::path path = folder / "song.wma";
  asftest::WriteFileBytes(path, file);
  ASSERT_EQ(chown(path.c_str(), 0, kNobody), 0);
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);

  const e2e::Result rewrite = e2e::Run({path.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(rewrite);
  EXPECT_EQ(rewrite.exit_code, kAccessDenied) << e2e::Describe(rewrite);
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0664));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});

  const e2e::Result in_place = e2e::Run({path.string(), kShortTitle}, AsNobody());
  EXPECT_EQ(in_place.exit_code, 0) << e2e::Describe(in_place);
}

// Inode flags that forbid removing or replacing a name: a replacement that
// needs one is refused before any name is made, so none is left behind.
TEST_F(FaultTest, AFolderOrFileThatForbidsRenamingGetsNoRewriteAndKeepsNoTemporaryFile) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to mount a file system with inode flags";
  const auto mounted = MountExt4("ext4");
  if (!mounted) ASFTEST_SKIP() << "making or loop-mounting an ext4 image is not permitted here";
  const Bytes file = TestFile();
  struct Case {
    const char* name;
    bool on_folder;  // else on the file
    int flag;
    bool in_place_allowed;
  } const cases[] = {
      {"append-only folder", true, FS_APPEND_FL, true},
      {"immutable folder", true, FS_IMMUTABLE_FL, true},
      {"append-only file", false, FS_APPEND_FL, false},
      {"immutable file", false, FS_IMMUTABLE_FL, false},
  };
  const auto set_flag = [](const fs::path& path, int flag, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      ioctl(fd, FS_IOC_SETFLAGS, &(flags = on ? flags | flag : flags & ~flag)) == 0;
    if (fd >= 0) close(fd);
    return done;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = *mounted / "music";
    const fs::path path = folder / "song.wma";
    fs::create_directory(folder);
    asftest::WriteFileBytes(path, file);
    const fs::path flagged = c.on_folder ? folder : path;
    ASSERT_TRUE(set_flag(flagged, c.flag, true));
    // The words blame the object that carries the flag.
    const std::string words = c.on_folder ? ": its folder is immutable or append-only (chattr) ("
                                          : ": the file is immutable or append-only (chattr) (";

    for (int run = 0; run < 2; ++run) {
      const e2e::Result r = e2e::Run({path.string(), kLongTitle});
      ExpectNoSignalNorReport(r);
      EXPECT_EQ(r.exit_code, kAccessDenied) << e2e::Describe(r);
      EXPECT_EQ(r.out, "Title\n");
      EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
      EXPECT_EQ(asftest::ReadFileBytes(path), file);
      EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});
    }
    const e2e::Result in_place = e2e::Run({path.string(), kShortTitle});
    EXPECT_EQ(in_place.exit_code, c.in_place_allowed ? 0 : kAccessDenied) << e2e::Describe(in_place);
    if (!c.in_place_allowed) {
      EXPECT_NE(in_place.err.find(words), std::string::npos) << in_place.err;
    }
    EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});

    ASSERT_TRUE(set_flag(flagged, c.flag, false));
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace fault_e2e
