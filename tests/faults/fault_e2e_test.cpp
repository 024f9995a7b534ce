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
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "asf_builder.h"
#include "run_program.h"
#include "skip.h"

namespace {

namespace fs = std::filesystem;
using asftest::Bytes;

constexpr int kAccessDenied = 0x05;
constexpr int kFileChanged = 0x20;  // HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)
constexpr int kDiskFull = 0x70;     // HRESULT_FROM_WIN32(ERROR_DISK_FULL)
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
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/var/tmp") + "/asftitle-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    if (!program_copy_.empty()) fs::remove_all(program_copy_.parent_path(), ignored);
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
  // Options that run a copy of the program as the user nobody. The copy lies
  // in a folder of its own beside the test's, open to all: the build folder
  // may not be (under a private home, say).
  e2e::Options AsNobody() {
    if (program_copy_.empty()) {
      std::string folder = root_.parent_path() / "asftitle-program-XXXXXX";
      EXPECT_NE(mkdtemp(folder.data()), nullptr);
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
      program_copy_ = fs::path(folder) / "asftitle";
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
  fs::path root_;
  fs::path program_copy_;
  std::vector<fs::path> mounts_;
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
  EXPECT_EQ(r.err, "");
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

TEST_F(FaultTest, AFileSizeLimitDuringARewriteGivesDiskFullNotADeathBySignal) {
  // RLIMIT_FSIZE: a write past the limit raises SIGXFSZ, whose default
  // action ends the process; the program must see EFBIG instead.
  const Bytes file = TestFile(1024);
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);
  e2e::Options options;
  const rlim_t limit = file.size() / 2;
  options.in_child = [limit] {
    const rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
  };
  const e2e::Result r = e2e::Run({path.string(), kLongTitle}, options);
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kDiskFull) << e2e::Describe(r);
  EXPECT_EQ(r.out, "Title\n");
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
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
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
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

enum class Change { kReplaced, kTruncated, kExtended, kTouched, kRewrittenSameSize, kRemoved };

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
  EXPECT_EQ(r.err, "");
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
      {Change::kRewrittenSameSize, "RewrittenInPlace"}, {Change::kRemoved, "Removed"}};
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

}  // namespace
