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
  // folder; a rewrite would make the file nobody's, and a rewrite keeping
  // its links a copy of it nobody's, so each is refused, with words that
  // say which.
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* words;
  } const cases[] = {
      {"a new file", {}, ": the new file could not be given the file's owner ("},
      {"links kept", {"--keep-links"},
       ": --keep-links keeps a copy of the file beside it (.asftitle~NAME~INODE), which could "
       "not be given the file's owner: only the owner or root may rewrite it so ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    const Bytes file = TestFile();
    const fs::path path = folder / "song.wma";
    asftest::WriteFileBytes(path, file);
    ASSERT_EQ(chown(path.c_str(), 0, kNobody), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    std::set<std::string> names = {"song.wma"};
    if (!c.options.empty()) {
      fs::create_hard_link(path, folder / "other.wma");
      names.insert("other.wma");
    }

    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {path.string(), kLongTitle});
    const e2e::Result rewrite = e2e::Run(arguments, AsNobody());
    ExpectNoSignalNorReport(rewrite);
    EXPECT_EQ(rewrite.exit_code, kAccessDenied) << e2e::Describe(rewrite);
    EXPECT_NE(rewrite.err.find(c.words), std::string::npos) << rewrite.err;
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
    EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0664));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(Entries(folder), names);

    arguments.back() = kShortTitle;
    const e2e::Result in_place = e2e::Run(arguments, AsNobody());
    EXPECT_EQ(in_place.exit_code, 0) << e2e::Describe(in_place);
  }
}

// The system follows a link in a sticky folder that all may write (/tmp)
// only where the link is the caller's or the folder owner's, where
// fs.protected_symlinks is 1, root too: a link planted by another user
// cannot send root's run to a file of that user's choosing. The run follows
// a link's last step itself, and holds it to the same rule. The setting is
// the machine's; the run is shown each value in a mount namespace of its
// own, and the system's own rule is compared where the machine has it.
TEST_F(FaultTest, AnotherUsersLinkInASharedStickyFolderIsFollowedAsTheSystemWould) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to give a link to the user nobody";
  std::ifstream machine_setting("/proc/sys/fs/protected_symlinks");
  std::string machine_value;
  machine_setting >> machine_value;
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed_where_protected;
  } const cases[] = {
      {"another user's link in a shared sticky folder", 01777, 0, kNobody, false},
      {"the caller's own link", 01777, kNobody, 0, true},
      {"the folder owner's link", 01777, kNobody, kNobody, true},
      {"another user's link in a folder that is not sticky", 0777, 0, kNobody, true},
  };
  const Bytes file = TestFile();
  const fs::path target = root_ / "target.wma";
  for (const std::string value : {"1", "0"}) {
    const fs::path setting = root_ / ("protected_symlinks-" + value);
    asftest::WriteFileBytes(setting, Bytes{static_cast<std::uint8_t>(value[0]), '\n'});
    e2e::Options options;
    options.in_child = [setting] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(setting.c_str(), "/proc/sys/fs/protected_symlinks", nullptr, MS_BIND, nullptr) !=
              0) {
        _exit(125);
      }
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", fs.protected_symlinks = " + value);
      const bool followed = value == "0" || c.followed_where_protected;
      asftest::WriteFileBytes(target, file);
      const fs::path folder = root_ / (std::string(c.name) + " " + value);
      fs::create_directory(folder);
      ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
      ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
      const fs::path link = folder / "link.wma";
      fs::create_symlink(target, link);
      ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
      if (machine_value == value) {
        const int opened = open(link.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(opened >= 0, followed) << "the system's own rule differs";
        if (opened >= 0) close(opened);
      }

      const e2e::Result r = e2e::Run({link.string(), kShortTitle}, options);
      if (r.exit_code == 125) ASFTEST_SKIP() << "a mount namespace of its own is refused here";
      ExpectNoSignalNorReport(r);
      if (followed) {
        EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
        EXPECT_NE(asftest::ReadFileBytes(target), file);
      } else {
        EXPECT_EQ(r.exit_code, kAccessDenied) << e2e::Describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "asftitle: " + link.string() +
                             ": a symbolic link of another user's in a shared sticky folder, "
                             "which the system forbids following (fs.protected_symlinks) "
                             "(E_ACCESSDENIED, 0x80070005)\n");
        EXPECT_EQ(asftest::ReadFileBytes(target), file);
      }
    }
  }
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
