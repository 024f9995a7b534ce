// The file store: what it opens and refuses, the bytes it writes, and that no
// failure of any system call loses the original or leaves a file behind.
#include "media_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "os_calls.h"
#include "os_fault_injection.h"
#include "skip.h"
#include "temporary_file.h"

namespace editor {
namespace {

using fault_injection::Call;
using fault_injection::Fault;
using fault_injection::FaultInjector;
using fault_injection::BeforeCall;
using fault_injection::FailCall;
using fault_injection::FailPath;
using fault_injection::NameOf;
using fault_injection::RetriedAfterInterrupt;
using fault_injection::ShortenCall;
using fault_injection::Transfers;
using Bytes = std::vector<std::uint8_t>;

constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
constexpr HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
constexpr HRESULT kSharingViolation = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
constexpr HRESULT kLockViolation = HRESULT_FROM_WIN32(33);  // ERROR_LOCK_VIOLATION
constexpr HRESULT kTooManyOpenFiles = HRESULT_FROM_WIN32(4);  // ERROR_TOO_MANY_OPEN_FILES
constexpr HRESULT kFileExists = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 131 + (i >> 9) + seed) & 0xFF);
  }
  return bytes;
}

Bytes ReadRange(const std::string& path, std::uint64_t offset, std::size_t size) {
  Bytes bytes(size);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t count = pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  return bytes;
}

// The file's bytes; none for a file that is gone (some tests remove it).
Bytes BytesOrNone(const std::string& path) {
  return std::filesystem::exists(path) ? asftest::ReadFileBytes(path) : Bytes{};
}

// Compares whole files without printing them: size, then the first difference.
testing::AssertionResult HasBytes(const std::string& path, const Bytes& expected) {
  const Bytes actual = BytesOrNone(path);
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << path << " has " << actual.size() << " bytes, expected " << expected.size();
  }
  const auto difference = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (difference.first != actual.end()) {
    return testing::AssertionFailure()
           << path << " differs at offset " << (difference.first - actual.begin());
  }
  return testing::AssertionSuccess();
}

std::span<const std::uint8_t> First(const Bytes& bytes, std::size_t count) {
  return std::span(bytes).first(count);
}

Bytes Concatenate(const Bytes& header, const Bytes& original, std::size_t from) {
  Bytes result = header;
  result.insert(result.end(), original.begin() + static_cast<std::ptrdiff_t>(from), original.end());
  return result;
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

std::unique_ptr<MediaFile> OpenOrFail(const std::string& path) {
  std::unique_ptr<MediaFile> file;
  const HRESULT hr = MediaFile::Open(path, &file);
  EXPECT_EQ(hr, S_OK) << path;
  return file;
}

// A fresh folder per test, removed afterwards.
class MediaFileTest : public testing::Test {
 protected:
  asftest::TempDir temp_dir_{"media_file", testing::TempDir()};
  std::string folder_ = temp_dir_.path().string();
  std::string path_ = folder_ + "/song.wma";
};

// ---------------------------------------------------------------------------
// Open

TEST_F(MediaFileTest, OpenRefusesWhatIsNotARegularFile) {
  asftest::WriteFileBytes(folder_ + "/plain", Pattern(10, 1));
  ASSERT_EQ(mkdir((folder_ + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((folder_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("loop", (folder_ + "/loop").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (folder_ + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    HRESULT expected;
  } const cases[] = {
      {folder_ + "/missing.wma", kFileNotFound},
      {folder_ + "/dangling", kFileNotFound},
      {folder_ + "/no-folder/song.wma", kPathNotFound},
      {folder_ + "/plain/song.wma", kPathNotFound},  // a file used as a folder
      {folder_ + "/folder", E_ACCESSDENIED},
      {folder_ + "/fifo", NS_E_FILE_OPEN_FAILED},  // no writer: must not wait for one
      {"/dev/null", NS_E_FILE_OPEN_FAILED},
      {"/dev/zero", NS_E_FILE_OPEN_FAILED},
      {folder_ + "/" + std::string(300, 'n'), kInvalidName},
      {folder_ + "/loop", kInvalidName},
      {std::string("song\0.wma", 9), kInvalidName},
  };
  const int descriptors = OpenDescriptorCount();
  for (const Case& c : cases) {
    std::unique_ptr<MediaFile> file;
    EXPECT_EQ(MediaFile::Open(c.path, &file), c.expected) << c.path;
    EXPECT_EQ(file, nullptr) << c.path;
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(MediaFileTest, ReadsExactRangesAndRefusesReadsPastTheEnd) {
  const Bytes original = Pattern(5000, 3);
  asftest::WriteFileBytes(path_, original);
  auto file = OpenOrFail(path_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), original.size());
  EXPECT_GT(file->block_size(), 0u);

  Bytes middle(100);
  ASSERT_EQ(file->ReadAt(4900, middle), S_OK);
  EXPECT_EQ(middle, Bytes(original.end() - 100, original.end()));
  Bytes past(101);
  EXPECT_EQ(file->ReadAt(4900, past), NS_E_FILE_READ);
  EXPECT_EQ(file->ReadAt(~std::uint64_t{0}, middle), NS_E_FILE_READ);
}

// As root, permissions do not stop an open for writing: act as nobody then.
class AsUnprivilegedUser {
 public:
  AsUnprivilegedUser() {
    if (geteuid() == 0) {
      switched_ = seteuid(65534) == 0;
    }
  }
  ~AsUnprivilegedUser() {
    if (switched_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }

 private:
  bool switched_ = false;
};

TEST_F(MediaFileTest, ReadOnlyFileIsReadButNeverWritten) {
  const Bytes original = Pattern(20000, 4);
  asftest::WriteFileBytes(path_, original);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);  // even a writable folder changes nothing

  std::unique_ptr<MediaFile> file;
  {
    AsUnprivilegedUser nobody;
    ASSERT_EQ(MediaFile::Open(path_, &file), S_OK);
  }
  Bytes start(16);
  ASSERT_EQ(file->ReadAt(0, start), S_OK);
  EXPECT_EQ(start, Bytes(original.begin(), original.begin() + 16));

  FaultInjector recorder;
  EXPECT_EQ(file->WriteInPlace(Pattern(100, 9), First(original, 100)), E_ACCESSDENIED);
  EXPECT_EQ(file->Replace(Pattern(100, 9), First(original, 50)), E_ACCESSDENIED);
  EXPECT_TRUE(recorder.calls().empty()) << "a refused write must not try anything";
  file.reset();
  EXPECT_TRUE(HasBytes(path_, original));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

TEST_F(MediaFileTest, FallsBackToReadOnlyWhenWritingIsRefused) {
  const Bytes original = Pattern(3000, 5);
  asftest::WriteFileBytes(path_, original);
  for (const int error : {EACCES, EROFS, EPERM}) {
    FaultInjector injector;
    injector.Add(FailCall(Call::kOpenat, 1, error));
    std::unique_ptr<MediaFile> file;
    ASSERT_EQ(MediaFile::Open(path_, &file), S_OK) << error;
    Bytes all(original.size());
    EXPECT_EQ(file->ReadAt(0, all), S_OK);
    EXPECT_EQ(all, original);
    EXPECT_EQ(file->WriteInPlace(Pattern(10, 1), First(original, 10)), E_ACCESSDENIED) << error;
  }
  EXPECT_TRUE(HasBytes(path_, original));
}

TEST_F(MediaFileTest, OpenFollowsAFileReplacedWhileWaitingForTheLock) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const Bytes replacement = Pattern(2000, 2);
  asftest::WriteFileBytes(folder_ + "/other", replacement);
  FaultInjector injector;
  // Another run renames its new file over ours while we wait for the lock.
  injector.Add(BeforeCall(Call::kFlock, 1, [&] {
    ASSERT_EQ(rename((folder_ + "/other").c_str(), path_.c_str()), 0);
  }));
  auto file = OpenOrFail(path_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), replacement.size());
  const Bytes header = Pattern(10, 7);
  ASSERT_EQ(file->WriteInPlace(header, First(replacement, header.size())), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, replacement, header.size())));
}

TEST_F(MediaFileTest, OpenGivesUpOnAFileReplacedOverAndOver) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  FaultInjector injector;
  int replacements = 0;
  injector.Add(BeforeCall(Call::kFlock, 0, [&] {
    const std::string other = folder_ + "/other" + std::to_string(++replacements);
    asftest::WriteFileBytes(other, Pattern(1000, 2));
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
  }));
  std::unique_ptr<MediaFile> file;
  EXPECT_EQ(MediaFile::Open(path_, &file), kSharingViolation);
  EXPECT_EQ(file, nullptr);
  EXPECT_GT(replacements, 1);
}

TEST_F(MediaFileTest, TheLockIsHeldUntilTheFileIsClosed) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  auto file = OpenOrFail(path_);
  const int probe = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
  file.reset();
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
}

// Shortens Open's wait for another program's lock while alive.
class ShortLockWait {
 public:
  explicit ShortLockWait(std::chrono::milliseconds wait) : saved_(os::ActiveLimits()) {
    os::ActiveLimits().lock_wait = wait;
  }
  ~ShortLockWait() { os::ActiveLimits() = saved_; }

 private:
  os::Limits saved_;
};

// Another program's lock on the file (flock(1), or a run that was stopped)
// is waited for a bounded time, then the run ends with its own status.
TEST_F(MediaFileTest, ALockHeldByAnotherProgramIsWaitedForABoundedTime) {
  using namespace std::chrono_literals;
  const Bytes original = Pattern(1000, 1);
  asftest::WriteFileBytes(path_, original);
  const ShortLockWait short_wait(300ms);
  const int holder = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  std::unique_ptr<MediaFile> file;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(MediaFile::Open(path_, &file), kLockViolation);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(file, nullptr);
  EXPECT_TRUE(HasBytes(path_, original));

  // A lock released during the wait is taken.
  std::thread release([holder] {
    std::this_thread::sleep_for(100ms);
    close(holder);
  });
  EXPECT_EQ(MediaFile::Open(path_, &file), S_OK);
  release.join();
}

// The clean-up of killed runs (see AKilledRunLeavesTheOldOrTheNewFile) looks
// at one name, and removes only what a run made for this very file.
TEST_F(MediaFileTest, OpenNeverRemovesAFileItDidNotMake) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const std::string own_name = TemporaryNameOf("song.wma");
  std::set<std::string> kept = {
      "song.wma",
      ".song.wma.asftitle-Ab9xYz",  // named like a temporary file of song.wma
      ".song.wma.asftitle-000000",
      ".other.wma.asftitle-abc123",
      own_name,  // the very name a run would use, but not made by one
  };
  for (const std::string& name : kept) {
    if (name != "song.wma") asftest::WriteFileBytes(folder_ + "/" + name, Pattern(10, 1));
  }
  // Our name as a hard link to the user's other file.
  asftest::WriteFileBytes(folder_ + "/keep.wma", Pattern(10, 2));
  kept.insert("keep.wma");
  auto file = OpenOrFail(path_);
  EXPECT_EQ(Entries(folder_), kept);
  // Nor does a replacement take the name from it: it fails, naming the cause.
  EXPECT_EQ(file->Replace(Pattern(100, 2), ReadRange(path_, 0, 50)), kFileExists);
  EXPECT_TRUE(HasBytes(path_, Pattern(1000, 1)));
  EXPECT_EQ(Entries(folder_), kept);

  ASSERT_EQ(unlink((folder_ + "/" + own_name).c_str()), 0);
  ASSERT_EQ(link((folder_ + "/keep.wma").c_str(), (folder_ + "/" + own_name).c_str()), 0);
  file.reset();
  file = OpenOrFail(path_);
  EXPECT_EQ(Entries(folder_), kept);
}

// The temporary name comes from the file's name, which outlives its inode
// number, and fits in a folder entry however long that name is.
TEST(TemporaryName, FitsAndTellsTheFilesOfAFolderApart) {
  const std::string longest(255, 'x');
  const std::string accented = std::string(226, 'a') + "\xC3\xA9" + std::string(27, 'b');
  struct Case {
    std::string name;
    std::string expected;  // empty: cut and hashed
  } const cases[] = {
      {"song.wma", ".asftitle-song.wma"},
      {std::string(245, 'x'), ".asftitle-" + std::string(245, 'x')},
      {std::string(246, 'x'), ""},
      {longest, ""},
      {accented, ""},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string temporary = TemporaryNameOf(c.name);
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(temporary.starts_with(".asftitle-"));
    if (!c.expected.empty()) {
      EXPECT_EQ(temporary, c.expected);
    }
    EXPECT_EQ(TemporaryNameOf(c.name), temporary);  // the same in every run
    names.insert(temporary);
  }
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_NE(TemporaryNameOf(longest), TemporaryNameOf(std::string(254, 'x') + "y"));
  // A cut never splits a character: "\xC3" ends the kept part only with its
  // second byte after it.
  const std::string cut = TemporaryNameOf(accented);
  EXPECT_EQ(cut.find("\xC3-"), std::string::npos) << cut;
}

// File systems that hand out inode numbers anew at every mount (FAT and
// exFAT through FUSE) still let the next run find a killed run's leftover.
TEST_F(MediaFileTest, ALeftoverIsRemovedAfterTheFileGetsANewInodeNumber) {
  const Bytes original = Pattern(50000, 3);
  asftest::WriteFileBytes(path_, original);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::unique_ptr<MediaFile> file;
    if (FAILED(MediaFile::Open(path_, &file))) _exit(2);
    FaultInjector injector;
    injector.Add(FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP));
    injector.Add(BeforeCall(Call::kRenameat, 1, [] { kill(getpid(), SIGKILL); }));
    file->Replace(Pattern(9000, 4), First(original, 2000));
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(Entries(folder_).size(), 2u);

  const std::string copy = folder_ + "/copy";
  asftest::WriteFileBytes(copy, original);
  ASSERT_EQ(rename(copy.c_str(), path_.c_str()), 0);
  auto file = OpenOrFail(path_);
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

// The mark that makes a new file ours never takes the room that the
// original's extended attributes need in the new one.
TEST_F(MediaFileTest, AFileWhoseAttributeRoomIsFullIsStillReplaced) {
  const Bytes original = Pattern(50000, 3);
  asftest::WriteFileBytes(path_, original);
  // Large values first, then small ones, until not one more fits.
  int count = 0;
  for (const std::size_t size : {512, 64, 1}) {
    const std::string value(size, 'v');
    while (count < 10000 && setxattr(path_.c_str(), ("user.f" + std::to_string(count)).c_str(),
                                     value.data(), value.size(), 0) == 0) {
      ++count;
    }
    if (errno == ENOTSUP) ASFTEST_SKIP() << "the file system here keeps no user extended attributes";
  }
  if (count == 10000) ASFTEST_SKIP() << "the file system here has no bound on a file's attributes";
  const std::size_t listed = static_cast<std::size_t>(listxattr(path_.c_str(), nullptr, 0));

  auto file = OpenOrFail(path_);
  const Bytes header = Pattern(9000, 4);
  ASSERT_EQ(file->Replace(header, First(original, 2000)), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, 2000)));
  EXPECT_EQ(static_cast<std::size_t>(listxattr(path_.c_str(), nullptr, 0)), listed);
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

TEST_F(MediaFileTest, OpenCostsTheSameWhateverTheFolderHolds) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const auto calls_of_open = [&] {
    FaultInjector recorder;
    auto file = OpenOrFail(path_);
    return recorder.calls();
  };
  const std::vector<Call> alone = calls_of_open();
  for (int i = 0; i < 2000; ++i) {
    asftest::WriteFileBytes(folder_ + "/.song" + std::to_string(i) + ".wma.asftitle-abc123", Bytes{});
  }
  EXPECT_TRUE(calls_of_open() == alone) << "Open's calls depend on what else the folder holds";
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(MediaFileTest, WriteInPlaceChangesOnlyTheHeaderBytes) {
  const Bytes original = Pattern(300 * 1024, 1);
  asftest::WriteFileBytes(path_, original);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  const ino_t inode = StatOf(path_).st_ino;

  auto file = OpenOrFail(path_);
  const Bytes header = Pattern(4000, 77);
  ASSERT_EQ(file->WriteInPlace(header, First(original, header.size())), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, header.size())));
  // Our own write does not count as a change by someone else.
  const Bytes second = Pattern(4000, 78);
  ASSERT_EQ(file->WriteInPlace(second, header), S_OK);
  EXPECT_EQ(file->Close(), S_OK);

  EXPECT_TRUE(HasBytes(path_, Concatenate(second, original, second.size())));
  EXPECT_EQ(StatOf(path_).st_ino, inode);
  EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
  EXPECT_EQ(file->WriteInPlace(header, second), E_UNEXPECTED);  // closed
}

TEST_F(MediaFileTest, WriteInPlaceWritesOnlyTheChangedRange) {
  const Bytes original = Pattern(20 * 1024, 1);
  asftest::WriteFileBytes(path_, original);
  auto file = OpenOrFail(path_);
  // Every byte of `header` differs; only those from 4096 up to 8192 are
  // said to change, and only those are written.
  const Bytes header = Pattern(10 * 1024, 77);
  ASSERT_EQ(file->WriteInPlace(header, First(original, header.size()), 4096, 8192), S_OK);
  Bytes expected = original;
  std::copy(header.begin() + 4096, header.begin() + 8192, expected.begin() + 4096);
  EXPECT_TRUE(HasBytes(path_, expected));
}

TEST_F(MediaFileTest, RefusesAHeaderLongerThanTheFileOrInPlaceOfAnotherSize) {
  const Bytes original = Pattern(100, 1);
  asftest::WriteFileBytes(path_, original);
  auto file = OpenOrFail(path_);
  Bytes longer = original;
  longer.push_back(0);
  EXPECT_EQ(file->WriteInPlace(Pattern(101, 2), longer), E_INVALIDARG);
  EXPECT_EQ(file->WriteInPlace(Pattern(11, 2), First(original, 10)), E_INVALIDARG);
  EXPECT_EQ(file->Replace(Pattern(10, 2), longer), E_INVALIDARG);
  EXPECT_TRUE(HasBytes(path_, original));
}

TEST_F(MediaFileTest, ReplaceWritesTheNewHeaderBeforeTheOldTail) {
  const Bytes original = Pattern(300 * 1024, 2);
  struct Case {
    const char* name;
    std::size_t old_header_size;
    std::size_t new_header_size;
  } const cases[] = {
      {"grows", 1000, 70000},
      {"shrinks", 70000, 1000},
      {"same size", 5000, 5000},
      {"no old header", 0, 300},
      {"whole file is header", original.size(), 10},
      {"empty new header", 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
    const ino_t inode = StatOf(path_).st_ino;
    const Bytes header = Pattern(c.new_header_size, 33);

    auto file = OpenOrFail(path_);
    ASSERT_EQ(file->Replace(header, First(original, c.old_header_size)), S_OK);
    const Bytes expected = Concatenate(header, original, c.old_header_size);
    EXPECT_TRUE(HasBytes(path_, expected));
    EXPECT_EQ(file->size(), expected.size());
    const struct stat status = StatOf(path_);
    EXPECT_NE(status.st_ino, inode);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});

    // From now on the object edits the new file.
    Bytes start(header.size());
    ASSERT_EQ(file->ReadAt(0, start), S_OK);
    EXPECT_EQ(start, header);
    if (expected.size() >= 2) {
      ASSERT_EQ(file->WriteInPlace(Bytes{0xAB, 0xCD}, First(expected, 2)), S_OK);
      EXPECT_EQ(ReadRange(path_, 0, 2), (Bytes{0xAB, 0xCD}));
    }
    EXPECT_EQ(file->Close(), S_OK);
  }
}

TEST_F(MediaFileTest, ReplaceThroughASymbolicLinkReplacesItsTarget) {
  const Bytes original = Pattern(50000, 3);
  ASSERT_EQ(mkdir((folder_ + "/music").c_str(), 0755), 0);
  const std::string target = folder_ + "/music/real.wma";
  asftest::WriteFileBytes(target, original);
  ASSERT_EQ(symlink("music/real.wma", path_.c_str()), 0);

  auto file = OpenOrFail(path_);
  const Bytes header = Pattern(9000, 4);
  ASSERT_EQ(file->Replace(header, First(original, 2000)), S_OK);
  EXPECT_TRUE(S_ISLNK(StatOf(path_).st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(path_), "music/real.wma");
  EXPECT_TRUE(HasBytes(target, Concatenate(header, original, 2000)));
  EXPECT_EQ(Entries(folder_ + "/music"), std::set<std::string>{"real.wma"});
}

TEST_F(MediaFileTest, AHardLinkedFileIsWrittenInPlaceButNeverReplaced) {
  const Bytes original = Pattern(40000, 5);
  asftest::WriteFileBytes(path_, original);
  const std::string other = folder_ + "/other-name.wma";
  ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);

  auto file = OpenOrFail(path_);
  EXPECT_EQ(file->Replace(Pattern(100, 6), First(original, 50)), kNotSupported);
  EXPECT_TRUE(HasBytes(path_, original));
  const Bytes header = Pattern(100, 7);
  ASSERT_EQ(file->WriteInPlace(header, First(original, 100)), S_OK);
  EXPECT_TRUE(HasBytes(other, Concatenate(header, original, header.size())));
  EXPECT_EQ(StatOf(path_).st_nlink, 2u);
}

TEST_F(MediaFileTest, TheLongestFileNamesCanBeReplaced) {
  const std::string name(255, 'x');
  const std::string path = folder_ + "/" + name;
  const Bytes original = Pattern(10000, 6);
  asftest::WriteFileBytes(path, original);
  // Another long name that starts the same, with a temporary file of its
  // own: it belongs to that file's run.
  const std::string other = std::string(254, 'x') + "y";
  const std::string others_temporary = TemporaryNameOf(other);
  asftest::WriteFileBytes(folder_ + "/" + other, original);
  asftest::WriteFileBytes(folder_ + "/" + others_temporary, Pattern(10, 1));
  const std::set<std::string> entries = {name, other, others_temporary};

  auto file = OpenOrFail(path);
  EXPECT_EQ(Entries(folder_), entries);
  const Bytes header = Pattern(100, 7);
  ASSERT_EQ(file->Replace(header, First(original, 10)), S_OK);
  EXPECT_TRUE(HasBytes(path, Concatenate(header, original, 10)));
  EXPECT_EQ(Entries(folder_), entries);
}

// A file over 4 GiB, sparse, with marked bytes around the 4 GiB boundary.
TEST_F(MediaFileTest, FilesOver4GiBKeepTheirBytesAroundTheBoundary) {
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  constexpr std::uint64_t kSize = k4GiB + 1024 * 1024;
  struct statvfs space {};
  ASSERT_EQ(statvfs(folder_.c_str(), &space), 0);
  if (space.f_bavail * space.f_frsize < 3 * kSize) {
    ASFTEST_SKIP() << "needs about " << 3 * kSize / (1 << 30) << " GiB free beside the test files";
  }
  const Bytes mark = Pattern(8192, 9);
  {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(k4GiB - 4096)), 8192);
    ASSERT_EQ(pwrite(fd, mark.data(), 100, static_cast<off_t>(kSize - 100)), 100);
    close(fd);
  }

  auto file = OpenOrFail(path_);
  EXPECT_EQ(file->size(), kSize);
  Bytes read(8192);
  ASSERT_EQ(file->ReadAt(k4GiB - 4096, read), S_OK);
  EXPECT_EQ(read, mark);

  const Bytes small_header = Pattern(3000, 1);
  ASSERT_EQ(file->WriteInPlace(small_header, ReadRange(path_, 0, small_header.size())), S_OK);
  EXPECT_EQ(ReadRange(path_, k4GiB - 4096, 8192), mark);
  EXPECT_EQ(StatOf(path_).st_size, static_cast<off_t>(kSize));

  const Bytes grown_header = Pattern(3000 + 333, 2);
  ASSERT_EQ(file->Replace(grown_header, small_header), S_OK);
  EXPECT_EQ(StatOf(path_).st_size, static_cast<off_t>(kSize + 333));
  EXPECT_EQ(ReadRange(path_, 0, grown_header.size()), grown_header);
  EXPECT_EQ(ReadRange(path_, k4GiB - 4096 + 333, 8192), mark);
  EXPECT_EQ(ReadRange(path_, kSize + 333 - 100, 100), Bytes(mark.begin(), mark.begin() + 100));
}

// A sparse file's holes stay holes in the new file: only the data is copied.
TEST_F(MediaFileTest, ReplaceKeepsHolesAsHoles) {
  constexpr std::uint64_t kSize = 16 << 20;
  constexpr std::size_t kOldHeader = 3000;
  const Bytes block = Pattern(4096, 5);
  const std::uint64_t data_at[] = {0, 4096, kSize / 2, kSize - 4096};
  // A file that ends in a hole (a preallocated download) has no last block.
  const auto make_sparse_file = [&](bool ends_in_hole) {
    unlink(path_.c_str());
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (const std::uint64_t at : data_at) {
      if (ends_in_hole && at == kSize - 4096) continue;
      ASSERT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)), 4096);
    }
    close(fd);
  };
  make_sparse_file(false);
  const blkcnt_t blocks_before = StatOf(path_).st_blocks;
  if (static_cast<std::uint64_t>(blocks_before) * 512 >= kSize) {
    ASFTEST_SKIP() << "the file system here keeps no holes";
  }
  struct Case {
    const char* name;
    std::size_t new_header_size;
    std::vector<Fault> faults;
    bool ends_in_hole = false;
  } const cases[] = {
      {"grown by a block, copied from a block boundary", kOldHeader + 4096, {}},
      {"grown by a few bytes", kOldHeader + 10, {}},
      {"copied through a buffer", kOldHeader + 4096,
       {FailCall(Call::kCopyFileRange, 0, EXDEV)}},
      {"ending in a hole", kOldHeader + 10, {}, true},
      {"ending in a hole, copied through a buffer", kOldHeader + 10,
       {FailCall(Call::kCopyFileRange, 0, EXDEV)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_sparse_file(c.ends_in_hole);
    const Bytes old_header = ReadRange(path_, 0, kOldHeader);
    auto file = OpenOrFail(path_);
    FaultInjector injector;
    for (const Fault& fault : c.faults) injector.Add(fault);
    const Bytes header = Pattern(c.new_header_size, 6);
    ASSERT_EQ(file->Replace(header, old_header), S_OK);

    const std::uint64_t shift = c.new_header_size - kOldHeader;
    EXPECT_EQ(StatOf(path_).st_size, static_cast<off_t>(kSize + shift));
    EXPECT_EQ(ReadRange(path_, 0, header.size()), header);
    EXPECT_EQ(ReadRange(path_, header.size(), 8192 - kOldHeader),
              Concatenate(Bytes(block.begin() + kOldHeader, block.end()), block, 0));
    for (const std::uint64_t at : {kSize / 2, kSize - 4096}) {
      const bool hole = c.ends_in_hole && at == kSize - 4096;
      EXPECT_EQ(ReadRange(path_, at + shift - 1, 1), Bytes{0}) << at;
      EXPECT_EQ(ReadRange(path_, at + shift, 4096), hole ? Bytes(4096) : block) << at;
    }
    // The data blocks, and at most one more for each of the three stretches
    // of data, which may now straddle a block boundary (st_blocks counts
    // 512-byte units).
    EXPECT_LE(StatOf(path_).st_blocks, blocks_before + 3 * 8);
  }
}

// ---------------------------------------------------------------------------
// Staleness: a file changed on disk since Open is never written.

TEST_F(MediaFileTest, AFileChangedSinceOpenIsNotWritten) {
  const Bytes original = Pattern(10000, 1);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } const cases[] = {
      {"appended",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
       }},
      {"touched",
       [](const std::string& path) {
         const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    {.tv_sec = 1000000000, .tv_nsec = 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [](const std::string& path) {
         asftest::WriteFileBytes(path + ".new", Pattern(10000, 1));
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"header rewritten within the same timestamp",
       [](const std::string& path) {
         // Size, time and inode as they were: only the bytes tell.
         const struct stat before = StatOf(path);
         {
           std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
           stream.seekp(50);
           stream.put('!');
         }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
  };
  for (const bool in_place : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ", replaced"));
      asftest::WriteFileBytes(path_, original);
      auto file = OpenOrFail(path_);
      c.change(path_);
      const Bytes after_change = BytesOrNone(path_);
      const HRESULT hr = in_place ? file->WriteInPlace(Pattern(500, 2), First(original, 500))
                                  : file->Replace(Pattern(500, 2), First(original, 100));
      EXPECT_EQ(hr, kSharingViolation);
      EXPECT_TRUE(HasBytes(path_, after_change));
      // The file we opened is untouched by us too.
      const bool opened_file_changed = std::string(c.name).starts_with("header");
      const Bytes& opened = opened_file_changed ? after_change : original;
      Bytes first(100);
      ASSERT_EQ(file->ReadAt(0, first), S_OK);
      EXPECT_EQ(first, Bytes(opened.begin(), opened.begin() + 100));
      file.reset();
      std::set<std::string> expected;
      if (std::string(c.name) != "removed") expected.insert("song.wma");
      EXPECT_EQ(Entries(folder_), expected);
    }
  }
}

TEST_F(MediaFileTest, AFileChangedDuringTheCopyIsNotReplaced) {
  const Bytes original = Pattern(100000, 1);
  asftest::WriteFileBytes(path_, original);
  auto file = OpenOrFail(path_);
  FaultInjector injector;
  // Another program, ignoring the lock, appends while the new file is written.
  injector.Add(BeforeCall(Call::kFsync, 1, [&] {
    std::ofstream(path_, std::ios::binary | std::ios::app) << "late bytes";
  }));
  EXPECT_EQ(file->Replace(Pattern(500, 2), First(original, 100)), kSharingViolation);
  Bytes appended = original;
  for (const char c : std::string("late bytes")) appended.push_back(static_cast<std::uint8_t>(c));
  EXPECT_TRUE(HasBytes(path_, appended));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

// ---------------------------------------------------------------------------
// Fault injection: each system call of each operation fails in turn.

enum class Expect {
  kFailure,            // a failure status, the original exactly as it was
  kFailureAfterRename, // the new file is complete at the path, but not known durable
  kSuccess,            // the failure is harmless (best-effort step) or retried
  kReadOnly,           // Open falls back to reading only
};

struct Operation {
  const char* name;
  // Adds further planned faults (such as a fallback forced for the whole run).
  std::vector<Fault> setup;
  // Runs the operation on an opened file; Open itself when null.
  std::function<HRESULT(MediaFile&)> write;
  // What the file becomes on success.
  std::function<Bytes(const Bytes& original)> result;
};

const Bytes kOriginal = Pattern(200 * 1024 + 17, 1);
const Bytes kNewHeader = Pattern(7000, 200);
constexpr std::size_t kOldHeaderSize = 3000;

std::vector<Operation> Operations() {
  const auto in_place = [](const Bytes& original) {
    return Concatenate(kNewHeader, original, kNewHeader.size());
  };
  const auto replaced = [](const Bytes& original) {
    return Concatenate(kNewHeader, original, kOldHeaderSize);
  };
  const auto write_in_place = [](MediaFile& file) {
    return file.WriteInPlace(kNewHeader, First(kOriginal, kNewHeader.size()));
  };
  const auto replace = [](MediaFile& file) {
    return file.Replace(kNewHeader, First(kOriginal, kOldHeaderSize));
  };
  const Fault no_tmpfile = FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP);
  const Fault no_copy_file_range = FailCall(Call::kCopyFileRange, 0, EXDEV);
  return {
      {"Open", {}, nullptr, [](const Bytes& original) { return original; }},
      {"WriteInPlace", {}, write_in_place, in_place},
      {"Replace", {}, replace, replaced},
      {"Replace without O_TMPFILE", {no_tmpfile}, replace, replaced},
      {"Replace copying through a buffer", {no_copy_file_range}, replace, replaced},
  };
}

// Where a call sits in the run decides what its failure must lead to.
Expect ExpectedAfter(const Operation& operation, const std::vector<Call>& calls,
                     std::size_t index, int error) {
  const Call call = calls[index];
  if (error == EINTR || error == 0) return Expect::kSuccess;  // retried, or continued
  if (operation.write == nullptr) {
    if (index == 0 && (error == EACCES || error == EPERM)) return Expect::kReadOnly;
    // Removing a leftover is the last step of Open and only best effort.
    for (std::size_t i = 0; i <= index; ++i) {
      if (calls[i] == Call::kRealpath) return Expect::kSuccess;
    }
    return Expect::kFailure;
  }
  if (call == Call::kOpenatTmpfile && error == EOPNOTSUPP) return Expect::kSuccess;
  if (call == Call::kCopyFileRange && error == EXDEV) return Expect::kSuccess;
  // The temporary mark, the last attribute set before the data, finding no
  // room left: the new file goes unmarked.
  const bool data_next = index + 1 < calls.size() &&
                         (calls[index + 1] == Call::kFtruncate || calls[index + 1] == Call::kFsync);
  if (call == Call::kFsetxattr && error == ENOSPC && data_next) return Expect::kSuccess;
  for (std::size_t i = 0; i < index; ++i) {
    if (calls[i] == Call::kRenameat) {
      // Removing the temporary mark is best effort, and the old file's
      // descriptor is only read from: its close cannot lose data.
      const bool harmless = call == Call::kFremovexattr ||
                            (call == Call::kClose && calls[index - 1] == Call::kFremovexattr);
      return harmless ? Expect::kSuccess : Expect::kFailureAfterRename;
    }
  }
  // After a durable in-place write, not knowing the new time only stops a
  // second write.
  if (call == Call::kFstat && index > 0 && calls[index - 1] == Call::kFdatasync) {
    return Expect::kSuccess;
  }
  return Expect::kFailure;
}

class MediaFileFaultTest : public MediaFileTest {
 protected:
  // Runs the operation under the given faults; returns its status and the
  // calls it made (for a write, the calls after Open).
  struct Run {
    HRESULT status = E_FAIL;
    std::vector<Call> calls;
  };

  Run RunOperation(const Operation& operation, const std::vector<Fault>& faults) {
    Run run;
    std::unique_ptr<MediaFile> file;
    if (operation.write != nullptr) {
      file = OpenOrFail(path_);
      if (file == nullptr) return run;
    }
    {
      FaultInjector injector;
      for (const Fault& fault : operation.setup) injector.Add(fault);
      for (const Fault& fault : faults) injector.Add(fault);
      run.status = operation.write != nullptr ? operation.write(*file) : MediaFile::Open(path_, &file);
      run.calls = injector.calls();
    }
    if (operation.write == nullptr && SUCCEEDED(run.status)) {
      // The file is usable; tell a fallback to reading only by a refused write.
      Bytes start(16);
      EXPECT_EQ(file->ReadAt(0, start), S_OK);
      if (file->WriteInPlace(start, start) == E_ACCESSDENIED) run.status = S_FALSE;
    }
    file.reset();
    return run;
  }

  void Prepare() {
    asftest::WriteFileBytes(path_, original_);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    // A tag kept beside the file, which a replacement must carry (where the
    // file system keeps such attributes at all).
    setxattr(path_.c_str(), "user.rating", "5", 1, 0);
    // And an inode flag (chattr +d), where the file system keeps them.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_NODUMP_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
    // (A run that failed to remove its temporary mark from the new file left
    // it there; each run starts alike.)
    removexattr(path_.c_str(), "user.asftitle.temporary");
    // A leftover of a killed run, so that Open's clean-up has work to do.
    leftover_ = TemporaryNameOf("song.wma");
    asftest::WriteFileBytes(folder_ + "/" + leftover_, Pattern(10, 9));
    setxattr((folder_ + "/" + leftover_).c_str(), "user.asftitle.temporary", "song.wma", 8, 0);
  }

  // The folder's entries; whether Open's best-effort clean-up removed the
  // leftover is checked elsewhere.
  std::set<std::string> EntriesButTheLeftover() const {
    std::set<std::string> entries = Entries(folder_);
    entries.erase(leftover_);
    return entries;
  }

  std::string leftover_;

  const Bytes& original_ = kOriginal;
};

TEST_F(MediaFileFaultTest, NoFailingCallLosesTheOriginalOrLeavesAFile) {
  for (const Operation& operation : Operations()) {
    Prepare();
    const Run clean = RunOperation(operation, {});
    ASSERT_EQ(clean.status, S_OK) << operation.name;
    const Bytes expected = operation.result(original_);
    ASSERT_TRUE(HasBytes(path_, expected)) << operation.name;

    std::map<Call, int> seen;
    for (std::size_t index = 0; index < clean.calls.size(); ++index) {
      const Call call = clean.calls[index];
      const int occurrence = ++seen[call];
      std::vector<int> errors = {EIO, ENOSPC, EACCES};
      if (RetriedAfterInterrupt(call)) errors.push_back(EINTR);
      if (Transfers(call)) errors.push_back(0);  // 0: a short transfer
      for (const int error : errors) {
        SCOPED_TRACE(std::string(operation.name) + ": call " + std::to_string(index) + ", " +
                     NameOf(call) + " #" + std::to_string(occurrence) + " -> " +
                     (error == 0 ? std::string("short") : std::string(strerrordesc_np(error))));
        Prepare();
        const int descriptors = OpenDescriptorCount();
        const Run run = RunOperation(
            operation, {error == 0 ? ShortenCall(call, occurrence)
                                  : FailCall(call, occurrence, error)});
        EXPECT_EQ(OpenDescriptorCount(), descriptors);

        EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
        switch (ExpectedAfter(operation, run.calls, index, error)) {
          case Expect::kFailure:
            EXPECT_TRUE(FAILED(run.status)) << std::hex << run.status;
            EXPECT_TRUE(HasBytes(path_, original_));
            break;
          case Expect::kFailureAfterRename:
            EXPECT_TRUE(FAILED(run.status)) << std::hex << run.status;
            EXPECT_TRUE(HasBytes(path_, expected));
            break;
          case Expect::kSuccess:
            EXPECT_EQ(run.status, S_OK);
            EXPECT_TRUE(HasBytes(path_, expected));
            break;
          case Expect::kReadOnly:
            EXPECT_EQ(run.status, S_FALSE);
            EXPECT_TRUE(HasBytes(path_, original_));
            break;
        }
        EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
      }
    }
  }
}

// A run killed before any of its calls leaves the old or the new file, and at
// most a temporary file that the next Open removes.
TEST_F(MediaFileFaultTest, AKilledRunLeavesTheOldOrTheNewFile) {
  for (const Operation& operation : Operations()) {
    if (operation.write == nullptr) continue;
    Prepare();
    const Run clean = RunOperation(operation, {});
    const Bytes expected = operation.result(original_);
    std::map<Call, int> seen;
    for (std::size_t index = 0; index < clean.calls.size(); ++index) {
      const Call call = clean.calls[index];
      const int occurrence = ++seen[call];
      SCOPED_TRACE(std::string(operation.name) + ": killed before call " + std::to_string(index) +
                   ", " + NameOf(call) + " #" + std::to_string(occurrence));
      Prepare();
      const pid_t child = fork();
      ASSERT_NE(child, -1);
      if (child == 0) {
        std::unique_ptr<MediaFile> file;
        if (FAILED(MediaFile::Open(path_, &file))) _exit(2);
        FaultInjector injector;
        for (const Fault& fault : operation.setup) injector.Add(fault);
        injector.Add(BeforeCall(call, occurrence, [] { kill(getpid(), SIGKILL); }));
        operation.write(*file);
        _exit(3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      const Bytes now = asftest::ReadFileBytes(path_);
      EXPECT_TRUE(now == original_ || now == expected);
      EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
      for (const std::string& name : Entries(folder_)) {
        EXPECT_TRUE(name == "song.wma" || name == leftover_) << name;
      }
      auto file = OpenOrFail(path_);
      EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
    }
  }
}

// Failures that have another way round: the write still succeeds.
TEST_F(MediaFileFaultTest, ReplaceFindsAnotherWayWhereThereIsOne) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  } const cases[] = {
      {"no O_TMPFILE in the kernel", {FailCall(Call::kOpenatTmpfile, 0, EISDIR)}},
      {"O_TMPFILE refused", {FailCall(Call::kOpenatTmpfile, 0, EINVAL)}},
      {"no copy_file_range", {FailCall(Call::kCopyFileRange, 0, ENOSYS)}},
      {"copy_file_range unsupported", {FailCall(Call::kCopyFileRange, 0, EOPNOTSUPP)}},
      {"copy_file_range refuses midway",
       {ShortenCall(Call::kCopyFileRange, 1), FailCall(Call::kCopyFileRange, 2, EINVAL)}},
      {"ownership kept by an unprivileged user", {FailCall(Call::kFchown, 1, EPERM)}},
      {"a file system without owners", {FailCall(Call::kFchown, 1, ENOSYS)}},
      // An unnamed file is named through /proc/self/fd.
      {"no /proc", {FailPath(Call::kFstatat, "/proc/", ENOENT), FailCall(Call::kLinkat, 0, ENOENT)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    const Run run = RunOperation(Operations()[2], c.faults);
    EXPECT_EQ(run.status, S_OK);
    EXPECT_TRUE(HasBytes(path_, Concatenate(kNewHeader, original_, kOldHeaderSize)));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// Another user's file that the run may write (through its group) would change
// hands if replaced: its owner would lose control of it.
TEST_F(MediaFileFaultTest, ReplaceRefusesToGiveTheFileANewOwner) {
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(strerrordesc_np(error));
    Prepare();
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    const Run run = RunOperation(Operations()[2], {FailCall(Call::kFchown, 1, error)});
    EXPECT_EQ(run.status, E_ACCESSDENIED) << std::hex << run.status;
    EXPECT_TRUE(HasBytes(path_, original_));
    EXPECT_EQ(StatOf(path_).st_uid, 65534u);
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
  }
}

// A file system without modes to set (FAT through FUSE lacks fchmod) takes a
// new file that has the original's mode already; one that would change the
// mode is refused.
TEST_F(MediaFileFaultTest, ReplaceWithoutModesGoesOnWhereTheModeIsRight) {
  for (const mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    Prepare();
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    const Run run = RunOperation(Operations()[2], {FailCall(Call::kFchmod, 0, ENOSYS)});
    EXPECT_EQ(StatOf(path_).st_mode & 07777, mode);
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
    if (mode == 0600) {
      EXPECT_EQ(run.status, S_OK);
      EXPECT_TRUE(HasBytes(path_, Concatenate(kNewHeader, original_, kOldHeaderSize)));
    } else {
      EXPECT_EQ(run.status, NS_E_FILE_WRITE) << std::hex << run.status;
      EXPECT_TRUE(HasBytes(path_, original_));
    }
  }
}

// Attributes of the user's data, and those of the system's trusted namespace
// (visible to root only), go with the file or the change is refused.
TEST_F(MediaFileFaultTest, ReplaceRefusesWhereAnAttributeCannotBeCarried) {
  // CAP_NET_BIND_SERVICE, permitted and effective (revision 2, little-endian).
  std::string capabilities(20, '\0');
  capabilities[0] = 0x01;
  capabilities[3] = 0x02;
  capabilities[5] = 0x04;
  const std::pair<const char*, std::string> attributes[] = {
      {"user.rating", "5"}, {"trusted.origin", "5"}, {"security.capability", capabilities}};
  for (const auto& [name, value] : attributes) {
    SCOPED_TRACE(name);
    Prepare();
    removexattr(path_.c_str(), "user.rating");
    if (setxattr(path_.c_str(), name, value.data(), value.size(), 0) != 0) {
      ASFTEST_SKIP() << "the file system here keeps no " << name << " attributes";
    }
    const Run run = RunOperation(Operations()[2], {FailCall(Call::kFsetxattr, 0, EOPNOTSUPP)});
    EXPECT_TRUE(FAILED(run.status)) << std::hex << run.status;
    EXPECT_TRUE(HasBytes(path_, original_));
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
  }
}

TEST_F(MediaFileFaultTest, ErrorsMapToTheirStatus) {
  enum Step { kOpen, kInPlace, kReplace };  // indexes into Operations()
  const Fault no_copy_file_range = FailCall(Call::kCopyFileRange, 0, ENOSYS);
  struct Case {
    const char* name;
    Step step;
    std::vector<Fault> faults;
    HRESULT expected;
  } const cases[] = {
      {"open refused", kOpen, {FailCall(Call::kOpenat, 0, EACCES)}, E_ACCESSDENIED},
      {"open fails", kOpen, {FailCall(Call::kOpenat, 1, EIO)}, NS_E_FILE_OPEN_FAILED},
      {"no locks", kOpen, {FailCall(Call::kFlock, 1, ENOLCK)}, NS_E_FILE_OPEN_FAILED},
      {"no descriptor left to open", kOpen, {FailCall(Call::kOpenat, 1, EMFILE)}, kTooManyOpenFiles},
      {"no descriptor left in the system", kReplace, {FailCall(Call::kOpenat, 1, ENFILE)},
       kTooManyOpenFiles},
      {"no descriptor left for the new file", kReplace, {FailCall(Call::kOpenatTmpfile, 1, EMFILE)},
       kTooManyOpenFiles},
      // A folder deeper than the system's longest path, reached by a relative path.
      {"folder path too long", kReplace, {FailCall(Call::kRealpath, 1, ENAMETOOLONG)}, kInvalidName},
      {"disk full", kReplace, {FailCall(Call::kPwrite, 1, ENOSPC)}, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"quota", kReplace, {FailCall(Call::kPwrite, 1, EDQUOT)}, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"too large", kReplace, {FailCall(Call::kPwrite, 1, EFBIG)}, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"read-only file system", kReplace, {FailCall(Call::kPwrite, 1, EROFS)}, E_ACCESSDENIED},
      {"write error", kReplace, {FailCall(Call::kPwrite, 1, EIO)}, NS_E_FILE_WRITE},
      {"sync error", kReplace, {FailCall(Call::kFsync, 1, EIO)}, NS_E_FILE_WRITE},
      {"rename refused", kReplace, {FailCall(Call::kRenameat, 1, EACCES)}, E_ACCESSDENIED},
      {"a mount point (a file bind-mounted over the name)", kReplace,
       {FailCall(Call::kRenameat, 1, EBUSY)}, kNotSupported},
      {"a file not made by a run at the temporary name", kReplace,
       {FailCall(Call::kLinkat, 1, EEXIST)}, kFileExists},
      {"disk full while copying", kReplace, {FailCall(Call::kCopyFileRange, 1, ENOSPC)},
       HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"read error while copying", kReplace, {no_copy_file_range, FailCall(Call::kPread, 1, EIO)},
       NS_E_FILE_READ},
      {"read error before writing in place", kInPlace, {FailCall(Call::kPread, 1, EIO)},
       NS_E_FILE_READ},
      // Half the header is written when the write fails: the old bytes go back.
      {"write fails halfway in place", kInPlace,
       {ShortenCall(Call::kPwrite, 1), FailCall(Call::kPwrite, 2, EIO)},
       NS_E_FILE_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    const Run run = RunOperation(Operations()[c.step], c.faults);
    EXPECT_EQ(run.status, c.expected) << std::hex << run.status;
    EXPECT_TRUE(HasBytes(path_, original_));
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
  }
}

}  // namespace
}  // namespace editor
