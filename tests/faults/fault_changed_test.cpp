// End to end: the file replaced, truncated, extended, touched or removed by
// another program between Open and Flush is not written, and the run says so.
#include "fault_fixture.h"

namespace fault_e2e {
namespace {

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

}  // namespace
}  // namespace fault_e2e
