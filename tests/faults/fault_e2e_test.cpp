// Real faults, end to end through the program: the file system fills up
// during a rewrite (a small tmpfs where mounting is allowed, and a file size
// limit everywhere), a read-only file, a read-only mount, a folder without
// write permission, and the file replaced, truncated, extended, touched or
// removed by another program between Open and Flush.
//
// Each ends with the status that tells the truth, no death by signal, the
// file as it was (or as the other program left it), and nothing added
// beside it.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "asf_builder.h"
#include "files.h"
#include "run_program.h"
#include "skip.h"

namespace {

namespace fs = std::filesystem;
using asftest::Bytes;

constexpr int kAccessDenied = 0x05;
constexpr int kFileChanged = 0x20;  // HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)
constexpr int kDiskFull = 0x70;     // HRESULT_FROM_WIN32(ERROR_DISK_FULL)
constexpr int kTooManyOpenFiles = 0x04;  // HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)
constexpr int kNotSupported = 0x32;  // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
constexpr int kFileExists = 0x50;    // HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)
constexpr int kFileTooLarge = 0xDF;  // HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)
constexpr uid_t kNobody = 65534;

// A file whose header keeps 512 bytes of padding: a short title is written in
// place, a long one makes the program rewrite the whole file.
Bytes TestFile(std::uint32_t packets = 64) {
  asftest::FileLayout layout;
  layout.top_padding_size = 512;
  layout.packet_count = packets;
  layout.packet_size = 1024;
  return asftest::BuildFile(layout);
}
const std::string kShortTitle = "Short";
const std::string kLongTitle(3000, 'L');

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

void ExpectNoSignalNorReport(const e2e::Result& r) {
  EXPECT_EQ(r.signal, 0) << e2e::Describe(r);
  EXPECT_FALSE(r.timed_out) << e2e::Describe(r);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << e2e::Describe(r);
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << e2e::Describe(r);
}

void BecomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

// Whether the user nobody may run `program` (every folder on its path open
// to others).
bool NobodyCanRun(const fs::path& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    BecomeNobody();
    _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    for (const std::string& device : loop_devices_) {
      std::system(("losetup -d '" + device + "' >/dev/null 2>&1").c_str());
    }
  }
  // A tmpfs of `bytes` at root_/name, or nothing where mounting is refused.
  std::optional<fs::path> MountTmpfs(const std::string& name, std::uint64_t bytes) {
    const fs::path at = root_ / name;
    fs::create_directory(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
    mounts_.push_back(at);
    return at;
  }
  // An ext4 file system of 32 MiB at root_/name, on a loop device, or
  // nothing where making or mounting one is refused.
  std::optional<fs::path> MountExt4(const std::string& name) {
    const fs::path image = root_ / (name + ".img");
    const fs::path at = root_ / name;
    fs::create_directory(at);
    asftest::WriteFileBytes(image, Bytes{});
    fs::resize_file(image, 32 << 20);
    const std::string make = "mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount_it =
        "mount -o loop '" + image.string() + "' '" + at.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || std::system(mount_it.c_str()) != 0) return std::nullopt;
    mounts_.push_back(at);
    return at;
  }
  // An exFAT file system of 64 MiB at root_/name, through FUSE on a loop
  // device, or nothing where making or mounting one is refused.
  std::optional<fs::path> MountExfat(const std::string& name) {
    const fs::path image = root_ / (name + ".img");
    const fs::path at = root_ / name;
    fs::create_directory(at);
    asftest::WriteFileBytes(image, Bytes{});
    fs::resize_file(image, 64 << 20);
    const std::string make = "mkfs.exfat '" + image.string() + "' >/dev/null 2>&1";
    const std::string attach = "losetup -f --show '" + image.string() + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) return std::nullopt;
    FILE* output = popen(attach.c_str(), "r");
    char device[64] = {};
    const bool attached = output != nullptr && fgets(device, sizeof device, output) != nullptr;
    if (output != nullptr) pclose(output);
    if (!attached) return std::nullopt;
    loop_devices_.push_back(std::string(device, strcspn(device, "\n")));
    if (!MountExfatAgain(at)) return std::nullopt;
    return at;
  }
  // Mounts the exFAT file system of MountExfat at `at` again, as after a
  // reboot or a replug.
  bool MountExfatAgain(const fs::path& at) {
    if (std::find(mounts_.begin(), mounts_.end(), at) != mounts_.end()) {
      if (umount(at.c_str()) != 0) return false;
      std::erase(mounts_, at);
    }
    const std::string mount_it =
        "mount.exfat-fuse '" + loop_devices_.back() + "' '" + at.string() + "' >/dev/null 2>&1";
    if (std::system(mount_it.c_str()) != 0) return false;
    mounts_.push_back(at);
    return true;
  }
  // Options that run a copy of the program as the user nobody. The copy lies
  // in a folder of its own beside the test's, open to all: the build folder
  // may not be (under a private home, say).
  e2e::Options AsNobody() {
    if (program_copy_.empty()) {
      const fs::path& folder = program_folder_.emplace("asftitle-program", root_.parent_path()).path();
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
      program_copy_ = folder / "asftitle";
      fs::copy_file(e2e::Program(), program_copy_);
      EXPECT_TRUE(NobodyCanRun(program_copy_))
          << "the user nobody cannot reach " << program_copy_
          << ": set TMPDIR to a folder open to all";
    }
    e2e::Options options;
    options.program = program_copy_;
    options.in_child = BecomeNobody;
    return options;
  }
  // Under /var/tmp unless TMPDIR says otherwise.
  static fs::path TemporaryBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr ? base : "/var/tmp";
  }
  asftest::TempDir root_dir_{"asftitle-faults", TemporaryBase()};
  const fs::path root_ = root_dir_.path();
  std::optional<asftest::TempDir> program_folder_;
  fs::path program_copy_;
  std::vector<fs::path> mounts_;
  std::vector<std::string> loop_devices_;
};

std::uint64_t FreeBytes(const fs::path& at) {
  struct statvfs status {};
  statvfs(at.c_str(), &status);
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

// --- A file system that fills up ------------------------------------------

TEST_F(FaultTest, AFileSystemFullDuringARewriteGivesDiskFullAndKeepsTheOriginal) {
  // Room for the file and a little more, not for a second copy of it.
  const Bytes file = TestFile(1500);  // about 1.5 MiB
  const auto mounted = MountTmpfs("small", file.size() + file.size() / 2);
  if (!mounted) ASFTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const fs::path path = *mounted / "song.wma";
  asftest::WriteFileBytes(path, file);
  const std::uint64_t free_before = FreeBytes(*mounted);

  const e2e::Result r = e2e::Run({path.string(), kLongTitle});
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kDiskFull) << e2e::Describe(r);
  EXPECT_EQ(r.out, "Title\n");
  EXPECT_EQ(r.err, "asftitle: " + path.string() +
                       ": the disk is full (ERROR_DISK_FULL, 0x80070070)\n");
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(*mounted), std::set<std::string>{"song.wma"});
  EXPECT_EQ(FreeBytes(*mounted), free_before) << "the space of the unfinished copy was not freed";
}

TEST_F(FaultTest, AFullFileSystemStillTakesATitleThatFitsThePadding) {
  const Bytes file = TestFile();
  const auto mounted = MountTmpfs("full", 1 << 20);
  if (!mounted) ASFTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const fs::path path = *mounted / "song.wma";
  asftest::WriteFileBytes(path, file);
  {
    // Fill every block that is left.
    std::ofstream filler(*mounted / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const e2e::Result r = e2e::Run({path.string(), kShortTitle});
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
  const e2e::Result again = e2e::Run({path.string(), kShortTitle});
  EXPECT_EQ(again.out, kShortTitle + "\n") << e2e::Describe(again);
  const Bytes after = asftest::ReadFileBytes(path);
  ASSERT_EQ(after.size(), file.size());
  const std::size_t header = asftest::HeaderSizeOf(file);
  EXPECT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(header), file.end(),
                         after.begin() + static_cast<std::ptrdiff_t>(header)));
}

// --- Limits of the process and the system ------------------------------------

TEST_F(FaultTest, AProcessLimitDuringARewriteGivesItsStatusNotADeathBySignal) {
  const Bytes file = TestFile(1024);
  struct Case {
    const char* name;
    int resource;
    rlim_t limit;
    int expected;
  } const cases[] = {
      // RLIMIT_FSIZE: a write past the limit raises SIGXFSZ, whose default
      // action ends the process; the program must see EFBIG instead.
      {"file size", RLIMIT_FSIZE, file.size() / 2, kFileTooLarge},
#if !defined(__SANITIZE_ADDRESS__)
      // ulimit -n 5: the file and its folder open (as descriptors 3 and 4),
      // but a rewrite has none left for the new file. (Fewer, and the file
      // cannot be read. The sanitizer runtimes need descriptors of their
      // own, so a sanitizer build runs this case in the plain build's suite
      // only.)
      {"open files", RLIMIT_NOFILE, 5, kTooManyOpenFiles},
#endif
  };
  const fs::path path = root_ / "song.wma";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path, file);
    e2e::Options options;
    options.in_child = [&c] {
      close_range(3, ~0U, 0);
      const rlimit lim{c.limit, c.limit};
      if (setrlimit(c.resource, &lim) != 0) _exit(126);
    };
    const e2e::Result r = e2e::Run({path.string(), kLongTitle}, options);
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, c.expected) << e2e::Describe(r);
    EXPECT_EQ(r.out, "Title\n");
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
    EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
  }
}

TEST_F(FaultTest, AFolderDeeperThanTheLongestPathIsEditedBothWays) {
  // Reached by a relative path, the file opens; its folder is never named by
  // a path longer than the one given, so a rewrite works as an in-place edit
  // does.
  const std::string level(250, 'd');
  constexpr int kLevels = 20;  // over 4096 bytes of path
  fs::path deep = root_;
  {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
      const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    const Bytes file = TestFile();
    const int out = openat(fd, "song.wma", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(write(out, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(out);
    close(fd);
  }
  e2e::Options options;
  options.in_child = [this, &level] {
    if (chdir(root_.c_str()) != 0) _exit(126);
    for (int i = 0; i < kLevels; ++i) {
      if (chdir(level.c_str()) != 0) _exit(126);
    }
  };
  const e2e::Result rewrite = e2e::Run({"song.wma", kLongTitle}, options);
  ExpectNoSignalNorReport(rewrite);
  EXPECT_EQ(rewrite.exit_code, 0) << e2e::Describe(rewrite);
  EXPECT_EQ(rewrite.out, "Title\n");
  const e2e::Result in_place = e2e::Run({"song.wma", kShortTitle}, options);
  EXPECT_EQ(in_place.exit_code, 0) << e2e::Describe(in_place);
  EXPECT_EQ(e2e::Run({"song.wma", kShortTitle}, options).out, kShortTitle + "\n");
}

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

// --- What belongs to the file besides its bytes ----------------------------

TEST_F(FaultTest, ARewriteKeepsTheFilesExtendedAttributesAndMode) {
  // Tag and rating programs keep their data in extended attributes
  // (user.xdg.tags, user.baloo.rating, ...): a new file in the old one's
  // place must carry them, as it carries the mode.
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string tags = "favourite,road trip";
  const std::string binary("\x00\x01\xFF rating", 10);
  if (setxattr(path.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) != 0) {
    ASFTEST_SKIP() << "the file system here keeps no user extended attributes";
  }
  ASSERT_EQ(setxattr(path.c_str(), "user.baloo.rating", binary.data(), binary.size(), 0), 0);

  const e2e::Result r = e2e::Run({path.string(), kLongTitle});
  ExpectNoSignalNorReport(r);
  ASSERT_EQ(r.exit_code, 0) << e2e::Describe(r);
  ASSERT_NE(asftest::HeaderSizeOf(asftest::ReadFileBytes(path)), asftest::HeaderSizeOf(file))
      << "the title was meant to need a rewrite";
  const auto value_of = [&path](const char* name) {
    char buffer[256];
    const ssize_t size = getxattr(path.c_str(), name, buffer, sizeof buffer);
    return size < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(size));
  };
  EXPECT_EQ(value_of("user.xdg.tags"), tags);
  EXPECT_EQ(value_of("user.baloo.rating"), binary);
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A POSIX ACL as the kernel stores it in system.posix_acl_*: a version, then
// (tag, permissions, id) entries sorted by tag and id.
std::string AclValue(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  std::string value;
  const auto put = [&value](std::uint32_t number, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return value;
}
constexpr std::uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::optional<std::string> AttributeOf(const fs::path& path, const char* name) {
  char buffer[1024];
  const ssize_t size = getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
}

// Two copies of the test file in a new folder: one to mark, one left plain.
struct TwoFiles {
  fs::path folder;
  fs::path marked;
  fs::path plain;
};

TwoFiles MakeTwoFiles(const fs::path& folder, const Bytes& file) {
  fs::create_directory(folder);
  const TwoFiles files{folder, folder / "marked.wma", folder / "plain.wma"};
  asftest::WriteFileBytes(files.marked, file);
  asftest::WriteFileBytes(files.plain, file);
  return files;
}

// Gives each file a title that does not fit its header: a rewrite.
void RewriteEach(const TwoFiles& files) {
  for (const fs::path& path : {files.marked, files.plain}) {
    SCOPED_TRACE(path.filename().string());
    const e2e::Result r = e2e::Run({path.string(), kLongTitle});
    ExpectNoSignalNorReport(r);
    ASSERT_EQ(r.exit_code, 0) << e2e::Describe(r);
    ASSERT_EQ(e2e::Run({path.string(), kLongTitle}).out, kLongTitle + "\n");
  }
}

TEST_F(FaultTest, ARewriteKeepsTheFilesAccessControlListAndNoOther) {
  // The folder's default ACL is given to every file made in it: the new file
  // must not take it when the original had none, and must keep its own.
  const TwoFiles files = MakeTwoFiles(root_ / "shared", TestFile());
  fs::permissions(files.plain, static_cast<fs::perms>(0640));
  const std::string own = AclValue({{kUserObject, 6, kNoId}, {kUser, 4, kNobody},
                                    {kGroupObject, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  if (setxattr(files.marked.c_str(), "system.posix_acl_access", own.data(), own.size(), 0) != 0) {
    ASFTEST_SKIP() << "the file system here keeps no POSIX ACLs";
  }
  const std::string inherited = AclValue({{kUserObject, 7, kNoId}, {kUser, 7, kNobody},
                                          {kGroupObject, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
  ASSERT_EQ(setxattr(files.folder.c_str(), "system.posix_acl_default", inherited.data(),
                     inherited.size(), 0),
            0);
  const auto marked_mode = fs::status(files.marked).permissions();

  RewriteEach(files);
  EXPECT_EQ(AttributeOf(files.plain, "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(fs::status(files.plain).permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(AttributeOf(files.marked, "system.posix_acl_access"), own);
  EXPECT_EQ(fs::status(files.marked).permissions(), marked_mode);
}

int InodeFlagsOf(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  close(fd);
  return flags;
}

bool SetInodeFlags(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

TEST_F(FaultTest, ARewriteKeepsTheFilesInodeFlagsAndNoOther) {
  // chattr +d +A on the file: the new file keeps "no dump" and "no access
  // time". chattr +A on the folder: files made in it inherit the flag, but
  // the new file of one that had it removed must not.
  constexpr int kFlags = FS_NODUMP_FL | FS_NOATIME_FL;
  const TwoFiles files = MakeTwoFiles(root_ / "music", TestFile());
  const int folder_flags = InodeFlagsOf(files.folder);
  const int file_flags = InodeFlagsOf(files.plain);
  if (folder_flags == -1 || file_flags == -1 || !SetInodeFlags(files.marked, file_flags | kFlags) ||
      !SetInodeFlags(files.folder, folder_flags | FS_NOATIME_FL)) {
    ASFTEST_SKIP() << "the file system here keeps no inode flags (or setting them needs root)";
  }
  RewriteEach(files);
  EXPECT_EQ(InodeFlagsOf(files.marked) & kFlags, kFlags) << std::hex << InodeFlagsOf(files.marked);
  EXPECT_EQ(InodeFlagsOf(files.plain) & kFlags, 0) << std::hex << InodeFlagsOf(files.plain);
}

// --- The file changed between Open and Flush ------------------------------

// A terminal whose output buffer is full: the program, writing its title
// line to it (line-buffered) after Open and before Flush, blocks there until
// the test drains it.
class FullTerminal {
 public:
  FullTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    const std::string name = ptsname(master_);
    slave_ = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int filler = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0 || filler < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    termios mode{};
    tcgetattr(slave_, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave_, TCSANOW, &mode);
    // The terminal moves written bytes on to the master side in the
    // background, which makes room again: fill until it stays full.
    const std::string block(1024, '.');
    for (int full_for = 0; full_for < 5;) {
      if (write(filler, block.data(), block.size()) > 0) {
        full_for = 0;
      } else {
        ++full_for;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    close(filler);
  }
  ~FullTerminal() {
    if (slave_ >= 0) close(slave_);
    close(master_);
  }
  int slave() const { return slave_; }
  void CloseSlave() {
    close(slave_);
    slave_ = -1;
  }
  // Reads everything until the last writer closes; returns what came after
  // the filler.
  std::string Drain() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t count = read(master_, buffer, sizeof buffer);
      if (count <= 0) break;
      all.append(buffer, static_cast<std::size_t>(count));
    }
    const std::size_t end = all.find_last_of('.');
    return end == std::string::npos ? all : all.substr(end + 1);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Waits until the process is blocked writing to its standard output.
bool WaitUntilWritingToStdout(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(file);
    std::string number, fd;
    if (in >> number >> fd && number == "1" && fd == "0x1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

enum class Change {
  kReplaced,
  kTruncated,
  kExtended,
  kTouched,
  kRewrittenSameSize,
  kHeaderRewrittenSameTime,
  kRemoved
};

struct ChangeCase {
  Change change;
  bool rewrite;  // a title that needs a whole-file rewrite, else in place
  std::string name;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedBetweenOpenAndFlush : public FaultTest,
                                   public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedBetweenOpenAndFlush, IsNotWrittenAndReportsIt) {
  const ChangeCase& c = GetParam();
  if (!std::ifstream("/proc/self/syscall")) {
    ASFTEST_SKIP() << "/proc/PID/syscall is not readable here: no way to see the program wait";
  }
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);

  FullTerminal terminal;
  e2e::Options options;
  options.stdout_fd = terminal.slave();
  e2e::Process process({path.string(), c.rewrite ? kLongTitle : kShortTitle}, options);
  ASSERT_TRUE(WaitUntilWritingToStdout(process.pid())) << "the program never printed its title";
  terminal.CloseSlave();

  // What the other program does, and what the path must hold afterwards.
  std::optional<Bytes> expected = file;
  Bytes other = file;
  switch (c.change) {
    case Change::kReplaced:
      fs::rename(path, root_ / "moved.wma");
      other[other.size() - 1] ^= 0xFF;
      asftest::WriteFileBytes(path, other);
      expected = other;
      break;
    case Change::kTruncated:
      fs::resize_file(path, file.size() / 2);
      expected = Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
      break;
    case Change::kExtended:
      expected->resize(file.size() + 100, 0);
      fs::resize_file(path, file.size() + 100);
      break;
    case Change::kTouched: {
      const timespec times[2] = {{0, UTIME_NOW}, {1'000'000'000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      break;
    }
    case Change::kRewrittenSameSize: {
      // Another tag editor's in-place write of the same size.
      std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
      stream.seekp(static_cast<std::streamoff>(file.size() - 1));
      const char last = static_cast<char>(file.back() ^ 0x55);
      stream.write(&last, 1);
      expected->back() = static_cast<std::uint8_t>(last);
      break;
    }
    case Change::kHeaderRewrittenSameTime: {
      // Another tag editor changes the stored title in place, at the same
      // size, within the file system's timestamp resolution (one second or
      // coarser on FAT and exFAT): size, time and inode all stay the same.
      struct stat before {};
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      const Bytes title = {'T', 0, 'i', 0, 't', 0, 'l', 0, 'e', 0};
      const auto at = std::search(other.begin(), other.end(), title.begin(), title.end());
      ASSERT_NE(at, other.end());
      at[4] = 'd';  // "Tidle"
      {
        std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp(at - other.begin());
        stream.write(reinterpret_cast<const char*>(other.data()) + (at - other.begin()), 10);
      }
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      expected = other;
      break;
    }
    case Change::kRemoved:
      fs::remove(path);
      expected = std::nullopt;
      break;
  }

  std::string printed;
  std::thread drain([&] { printed = terminal.Drain(); });
  const e2e::Result r = process.Wait();
  drain.join();
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kFileChanged) << e2e::Describe(r);
  EXPECT_EQ(printed, "Title\n");
  EXPECT_NE(r.err.find("another program changed the file while it was being edited "
                       "(ERROR_SHARING_VIOLATION, 0x80070020)\n"),
            std::string::npos)
      << e2e::Describe(r);
  if (expected) {
    EXPECT_EQ(asftest::ReadFileBytes(path), *expected) << "the changed file was overwritten";
  } else {
    EXPECT_FALSE(fs::exists(path)) << "a removed file came back";
  }
  if (c.change == Change::kReplaced) {
    EXPECT_EQ(asftest::ReadFileBytes(root_ / "moved.wma"), file);
    EXPECT_EQ(Entries(root_), (std::set<std::string>{"moved.wma", "song.wma"}));
  } else if (expected) {
    EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
  } else {
    EXPECT_TRUE(Entries(root_).empty());
  }
}

std::vector<ChangeCase> ChangeCases() {
  std::vector<ChangeCase> cases;
  const std::pair<Change, std::string> changes[] = {
      {Change::kReplaced, "Replaced"},       {Change::kTruncated, "Truncated"},
      {Change::kExtended, "Extended"},       {Change::kTouched, "Touched"},
      {Change::kRewrittenSameSize, "RewrittenInPlace"},
      {Change::kHeaderRewrittenSameTime, "HeaderRewrittenWithinTheSameTimestamp"},
      {Change::kRemoved, "Removed"}};
  for (const auto& [change, name] : changes) {
    cases.push_back({change, false, name + "BeforeAnInPlaceWrite"});
    cases.push_back({change, true, name + "BeforeARewrite"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedBetweenOpenAndFlush, ::testing::ValuesIn(ChangeCases()),
                         [](const ::testing::TestParamInfo<ChangeCase>& param_info) {
                           return param_info.param.name;
                         });

// --- Where the new file cannot take the old one's place ----------------------

// A file bind-mounted over the name: a rename cannot replace a mount point.
TEST_F(FaultTest, ABindMountedFileGetsNotSupportedAndNothingWritten) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to bind-mount a file";
  const Bytes file = TestFile();
  const fs::path folder = root_ / "music";
  fs::create_directory(folder);
  const fs::path source = root_ / "source.wma";
  const fs::path path = folder / "song.wma";
  asftest::WriteFileBytes(source, file);
  asftest::WriteFileBytes(path, Bytes{});
  if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ASFTEST_SKIP() << "bind mounts are not permitted here";
  }
  mounts_.push_back(path);

  const e2e::Result r = e2e::Run({path.string(), kLongTitle});
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kNotSupported) << e2e::Describe(r);
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});
}

// Another user's file at the temporary name, in a shared sticky folder, is
// not ours to remove: the run says what is in its way.
TEST_F(FaultTest, AnotherUsersFileAtTheTemporaryNameIsNamedAsTheCause) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  const Bytes file = TestFile();
  const fs::path path = folder / "song.wma";
  const fs::path planted = folder / ".asftitle-song.wma";
  struct Case {
    const char* name;
    uid_t planted_by;
    const char* words;
  } const cases[] = {
      {"another user's", 0, ": another user's file sits at the name"},
      {"the user's own", kNobody, ": a file of yours that no run made sits at the name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path, file);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    asftest::WriteFileBytes(planted, Bytes{'x'});
    ASSERT_EQ(chown(planted.c_str(), c.planted_by, c.planted_by), 0);

    const e2e::Result r = e2e::Run({path.string(), kLongTitle}, AsNobody());
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, kFileExists) << e2e::Describe(r);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
    EXPECT_EQ(asftest::ReadFileBytes(planted), Bytes{'x'});
    fs::remove(planted);
  }
}

// --- Systems without a feature ----------------------------------------------

// exFAT through FUSE numbers files anew at every mount: the next run that
// changes the file still finds the new file that a killed run left beside it.
TEST_F(FaultTest, ALeftoverOnExfatIsRemovedByTheNextWriteAfterARemount) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to mount a file system";
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) {
    ASFTEST_SKIP() << "strace is not installed: no way to kill the run at its rename";
  }
  const auto mounted = MountExfat("exfat");
  if (!mounted) ASFTEST_SKIP() << "making or mounting an exFAT file system through FUSE failed here";
  // Files that came and went before it, so that the file's number in this
  // mount is not the one it gets first in the next.
  for (const char* name : {"a.wma", "b.wma"}) asftest::WriteFileBytes(*mounted / name, Bytes{1});
  const Bytes file = TestFile();
  const fs::path path = *mounted / "song.wma";
  asftest::WriteFileBytes(path, file);
  for (const char* name : {"a.wma", "b.wma"}) fs::remove(*mounted / name);

  // Killed just as it would rename its complete new file over the old one.
  e2e::Options killed_at_rename;
  killed_at_rename.program = strace;
  e2e::Run({"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
            "inject=rename,renameat,renameat2:signal=KILL", "--", e2e::Program(), path.string(),
            kLongTitle},
           killed_at_rename);
  ASSERT_EQ(Entries(*mounted).size(), 2u) << "the killed run left no new file beside the old one";
  ASSERT_TRUE(MountExfatAgain(*mounted));

  // A query writes nothing, so leaves it; the next run that changes the
  // file removes it.
  const e2e::Result query = e2e::Run({path.string()});
  EXPECT_EQ(query.exit_code, 0) << e2e::Describe(query);
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(*mounted).size(), 2u);
  const e2e::Result retitle = e2e::Run({path.string(), kLongTitle});
  EXPECT_EQ(retitle.exit_code, 0) << e2e::Describe(retitle);
  EXPECT_EQ(retitle.out, "Title\n");
  EXPECT_EQ(Entries(*mounted), std::set<std::string>{"song.wma"});
}

// Without /proc (a chroot, a minimal container) an unnamed new file cannot
// be given a name: it is named from the start. A sanitizer build's runtime
// needs /proc itself (for its options and its leak check): there, only the
// program's own descriptors in it are hidden.
// Run options that hide /proc from the program.
e2e::Options WithoutProc() {
  e2e::Options options;
  options.in_child = [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(125);
    }
#if defined(__SANITIZE_ADDRESS__)
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd";
    if (mount("none", own.c_str(), "tmpfs", 0, nullptr) != 0) _exit(125);
#else
    if (umount2("/proc", MNT_DETACH) != 0) _exit(125);
#endif
  };
  return options;
}

TEST_F(FaultTest, ARewriteWorksWithoutProc) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to unmount /proc in a namespace of its own";
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);
  const e2e::Result r = e2e::Run({path.string(), kLongTitle}, WithoutProc());
  if (r.exit_code == 125) ASFTEST_SKIP() << "unmounting /proc in a new mount namespace is refused here";
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
  EXPECT_NE(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
}

// FNV-1a, 64 bits, as 16 hex digits.
std::string Fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
  return hex;
}

// Two files, one with a name too long to take whole in a temporary name and
// one named as that name's cut and hashed form, retitled at once where the
// new file has its temporary name during the whole copy (without /proc, as
// on exFAT): each keeps its own media. The first run is held at its rename
// until the second has made its new file, and the second longer.
TEST_F(FaultTest, TwoFilesRetitledAtOnceNeverShareATemporaryFile) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to unmount /proc in a namespace of its own";
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to hold a run";
  const std::string long_name = std::string(246, 'l') + ".wma";
  const std::string lookalike = long_name.substr(0, 228) + "-" + Fnv1a(long_name);
  const fs::path paths[] = {root_ / long_name, root_ / lookalike};
  const Bytes files[] = {TestFile(600), TestFile(700)};
  for (int i = 0; i < 2; ++i) asftest::WriteFileBytes(paths[i], files[i]);
  const auto held_at_rename = [&](const fs::path& path, const char* microseconds) {
    return std::vector<std::string>{
        "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
        std::string("inject=rename,renameat,renameat2:delay_enter=") + microseconds, "--",
        e2e::Program(), path.string(), kLongTitle};
  };
  e2e::Options options = WithoutProc();
  options.program = strace;
  const auto new_file_made = [&] {
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with(".asftitle")) return true;
    }
    return false;
  };
  e2e::Process first(held_at_rename(paths[0], "1000000"), options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!new_file_made() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  e2e::Process second(held_at_rename(paths[1], "3000000"), options);
  const e2e::Result results[] = {first.Wait(), second.Wait()};
  if (results[0].exit_code == 125) {
    ASFTEST_SKIP() << "unmounting /proc in a new mount namespace is refused here";
  }
  std::uintmax_t sizes[2] = {};
  for (int i = 0; i < 2; ++i) {
    ExpectNoSignalNorReport(results[i]);
    EXPECT_EQ(results[i].exit_code, 0) << e2e::Describe(results[i]);
    sizes[i] = fs::file_size(paths[i]);
  }
  // The same title grew both headers alike: a file that holds the other's
  // media shows by its size.
  EXPECT_EQ(sizes[1] - sizes[0], files[1].size() - files[0].size());
  EXPECT_EQ(Entries(root_), (std::set<std::string>{long_name, lookalike}));
}

// --- What a write clears -----------------------------------------------------

// A drop box (1733): its users may make and rename files in it, not list
// it. A retitle that needs a new file works there.
TEST_F(FaultTest, AFolderThatMayNotBeReadTakesARewrite) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  const fs::path folder = root_ / "drop-box";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 01733), 0);
  const Bytes file = TestFile();
  const fs::path path = folder / "song.wma";
  asftest::WriteFileBytes(path, file);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  const e2e::Result r = e2e::Run({path.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
  EXPECT_GT(fs::file_size(path), file.size());
  EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});
}

// The same in place: the bits and capabilities a write clears are put back
// where the run may set them, and the run is refused before it writes where
// it may not, naming the cause.
TEST_F(FaultTest, AnInPlaceRetitleKeepsSetIdBitsAndFileCapabilitiesOrIsRefused) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody and to set capabilities";
  const Bytes file = TestFile();
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  // CAP_NET_BIND_SERVICE, permitted and effective (revision 2, little-endian).
  std::string capabilities(20, '\0');
  capabilities[0] = 0x01;
  capabilities[3] = 0x02;
  capabilities[5] = 0x04;
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    bool with_capabilities;
    bool by_nobody;
    int exit_code;
    const char* words;  // on standard error, when refused
  } const cases[] = {
      {"set-user-ID, by its owner", kNobody, 04755, false, true, 0, nullptr},
      {"set-group-ID of its own group, by its owner", kNobody, 02775, false, true, 0, nullptr},
      {"set-group-ID of a group the owner is not in", 0, 02755, false, true, kAccessDenied,
       "set-group-ID bit"},
      {"capabilities, by their owner", kNobody, 0644, true, true, kAccessDenied, "capabilities"},
      {"capabilities, by root", kNobody, 0644, true, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / "song.wma";
    fs::remove(path);
    asftest::WriteFileBytes(path, file);
    ASSERT_EQ(chown(path.c_str(), kNobody, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.with_capabilities && setxattr(path.c_str(), "security.capability", capabilities.data(),
                                        capabilities.size(), 0) != 0) {
      ASFTEST_SKIP() << "the file system here keeps no file capabilities";
    }
    const e2e::Result r =
        c.by_nobody ? e2e::Run({path.string(), kShortTitle}, AsNobody()) : e2e::Run({path.string(), kShortTitle});
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << e2e::Describe(r);
    if (c.exit_code == 0) {
      EXPECT_NE(asftest::ReadFileBytes(path), file);
      EXPECT_EQ(fs::file_size(path), file.size()) << "not written in place";
    } else {
      EXPECT_EQ(asftest::ReadFileBytes(path), file);
      EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    }
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    if (c.with_capabilities) {
      EXPECT_EQ(AttributeOf(path, "security.capability"), capabilities);
    }
    EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});
  }
}

// A write clears the set-user-ID and set-group-ID bits (unless root writes)
// and the file capabilities (whoever writes): the new file gets them after
// its data.
TEST_F(FaultTest, ARewriteKeepsSetIdBitsAndFileCapabilities) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody and to set capabilities";
  const Bytes file = TestFile();
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);

  const fs::path set_id = folder / "set-id.wma";
  asftest::WriteFileBytes(set_id, file);
  ASSERT_EQ(chown(set_id.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(set_id.c_str(), 06755), 0);
  const e2e::Result by_owner = e2e::Run({set_id.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(by_owner);
  EXPECT_EQ(by_owner.exit_code, 0) << e2e::Describe(by_owner);
  EXPECT_NE(asftest::ReadFileBytes(set_id), file);
  struct stat status {};
  ASSERT_EQ(stat(set_id.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 06755u);

  // A set-group-ID bit of a group that nobody is not in (the folder hands its
  // group to new files) cannot be set again by nobody: the change is refused.
  const fs::path foreign_group = root_ / "foreign-group";
  fs::create_directory(foreign_group);
  ASSERT_EQ(chmod(foreign_group.c_str(), 02777), 0);
  const fs::path group_id = foreign_group / "set-group-id.wma";
  asftest::WriteFileBytes(group_id, file);
  ASSERT_EQ(chown(group_id.c_str(), kNobody, 0), 0);
  ASSERT_EQ(chmod(group_id.c_str(), 02755), 0);
  const e2e::Result refused = e2e::Run({group_id.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(refused);
  EXPECT_EQ(refused.exit_code, kAccessDenied) << e2e::Describe(refused);
  EXPECT_NE(refused.err.find("set-group-ID bit"), std::string::npos) << refused.err;
  EXPECT_EQ(asftest::ReadFileBytes(group_id), file);
  ASSERT_EQ(stat(group_id.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 02755u);
  EXPECT_EQ(Entries(foreign_group), std::set<std::string>{"set-group-id.wma"});

  // CAP_NET_BIND_SERVICE, permitted and effective (revision 2, little-endian).
  std::string capabilities(20, '\0');
  capabilities[0] = 0x01;  // effective
  capabilities[3] = 0x02;  // revision 2
  capabilities[5] = 0x04;  // permitted: bit 10
  const fs::path capable = folder / "capable.wma";
  asftest::WriteFileBytes(capable, file);
  if (setxattr(capable.c_str(), "security.capability", capabilities.data(), capabilities.size(),
               0) != 0) {
    ASFTEST_SKIP() << "the file system here keeps no file capabilities";
  }
  const e2e::Result by_root = e2e::Run({capable.string(), kLongTitle});
  ExpectNoSignalNorReport(by_root);
  EXPECT_EQ(by_root.exit_code, 0) << e2e::Describe(by_root);
  EXPECT_NE(asftest::ReadFileBytes(capable), file);
  EXPECT_EQ(AttributeOf(capable, "security.capability"), capabilities);
}

// --- Hard links ---------------------------------------------------------------

// The title each name of a file shows.
std::vector<std::string> TitlesAt(const std::vector<fs::path>& names) {
  std::vector<std::string> titles;
  for (const fs::path& name : names) titles.push_back(e2e::Run({name.string()}).out);
  return titles;
}

// A file with three names whose change needs a new file: refused, with the
// way forward named; split, this name alone shows the new title; links kept,
// every name does and the file keeps its inode. Nothing stays beside it.
TEST_F(FaultTest, AFileWithThreeHardLinksIsRefusedSplitOrRetitledForEveryName) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // before FILE TITLE; --apply: the whole line
    int exit_code;
    bool this_name_new;
    bool other_names_new;
  } const cases[] = {
      {"refused", {}, kNotSupported, false, false},
      {"split", {"--split-links"}, 0, true, false},
      {"links kept", {"--keep-links"}, 0, true, true},
      {"links kept, in a list", {"--apply", "--keep-links", "list"}, 0, true, true},
  };
  const Bytes file = TestFile();
  const std::string old_title = "Title\n";
  const std::string new_title = kLongTitle + "\n";
  for (const Case& c : cases) {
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
      arguments.push_back(kLongTitle);
    } else {
      const std::string list = names[0].string() + "\t" + kLongTitle + "\n";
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

// --- Progress ----------------------------------------------------------------

// On a terminal, a replacement whose copy runs past a second shows how far it
// is on one line, cleared at its end; a pipe gets none of it. (strace slows
// each step of the copy.)
TEST_F(FaultTest, ALongCopyShowsHowFarItIsOnATerminalOnly) {
  const fs::path strace = "/usr/bin/strace";
  const fs::path script = "/usr/bin/script";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to slow the copy";
  if (!fs::exists(script)) ASFTEST_SKIP() << "script (Debian: bsdutils) is not installed";
  const fs::path path = root_ / "big.wma";
  const Bytes file = TestFile(80 * 1024);  // 80 MiB of packets
  asftest::WriteFileBytes(path, file);
  const std::vector<std::string> slowed = {
      strace.string(), "-f", "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range", "-e",
      "inject=copy_file_range:delay_exit=600000", "--", e2e::Program(), path.string(), kLongTitle};
  std::string command;
  for (const std::string& argument : slowed) command += "'" + argument + "' ";

  e2e::Options on_terminal;
  on_terminal.program = script;
  on_terminal.timeout_seconds = 60;
  const e2e::Result shown = e2e::Run({"-qec", command, "/dev/null"}, on_terminal);
  EXPECT_EQ(shown.exit_code, 0) << e2e::Describe(shown);
  const std::size_t progress = shown.out.find("\rasftitle: copied ");
  ASSERT_NE(progress, std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("% (", progress), std::string::npos) << shown.out;
  const std::string cleared = "\r\x1b[K";
  EXPECT_EQ(shown.out.substr(shown.out.size() - cleared.size()), cleared) << shown.out;

  asftest::WriteFileBytes(path, file);
  e2e::Options on_pipe;
  on_pipe.program = strace;
  on_pipe.timeout_seconds = 60;
  const e2e::Result piped =
      e2e::Run(std::vector<std::string>(slowed.begin() + 1, slowed.end()), on_pipe);
  EXPECT_EQ(piped.exit_code, 0) << e2e::Describe(piped);
  EXPECT_EQ(piped.err, "");
}

}  // namespace
