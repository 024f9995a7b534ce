// The file store: what it opens and refuses, the bytes it writes, and that no
// failure of any system call loses the original or leaves a file behind.
#include "media_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include "failure_cause.h"
#include "files.h"
#include "os_calls.h"
#include "os_fault_injection.h"
#include "skip.h"
#include "store_settings.h"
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

// Another program's same-size write at `offset`, with the file's times put
// back as they were.
void OverwriteByteKeepingTimes(const std::string& path, std::streamoff offset) {
  const struct stat before = StatOf(path);
  {
    std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.put('!');
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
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

// Opens `path` into `file`; a failure ends the test (through
// ASSERT_NO_FATAL_FAILURE) before anything uses the file.
void OpenOrFail(const std::string& path, std::unique_ptr<MediaFile>* file) {
  ASSERT_EQ(MediaFile::Open(path, file), S_OK) << path;
  ASSERT_NE(*file, nullptr);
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
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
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
    Bytes start(16);
    ASSERT_EQ(file->ReadAt(0, start), S_OK);
    EXPECT_EQ(start, Bytes(original.begin(), original.begin() + 16));
    EXPECT_EQ(file->WriteInPlace(Pattern(100, 9), First(original, 100)), E_ACCESSDENIED);
    EXPECT_EQ(file->Replace(Pattern(100, 9), First(original, 50)), E_ACCESSDENIED);
    file.reset();
  }
  EXPECT_TRUE(HasBytes(path_, original));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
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
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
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

// Shortens the waits for another program's lock while alive.
class ShortLockWait {
 public:
  explicit ShortLockWait(std::chrono::milliseconds wait) : saved_(os::ActiveLimits()) {
    os::ActiveLimits().lock_wait = wait;
  }
  ~ShortLockWait() { os::ActiveLimits() = saved_; }

 private:
  os::Limits saved_;
};

// A reader holds a shared lock from Open to close: other readers (another
// run's query, a program holding a shared flock) go on beside it, and a
// write waits for them all, a bounded time.
TEST_F(MediaFileTest, ReadersShareTheLockAndAWriteWaitsForThem) {
  using namespace std::chrono_literals;
  const Bytes original = Pattern(1000, 1);
  asftest::WriteFileBytes(path_, original);
  const int reader = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(reader, LOCK_SH), 0);

  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  ASSERT_NE(file, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a query waited for a reader";
  const int probe = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1) << "no writer may start while we read";
  EXPECT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0);
  close(probe);

  const Bytes header = Pattern(100, 7);
  {
    const ShortLockWait short_wait(200ms);
    EXPECT_EQ(file->WriteInPlace(header, First(original, header.size())), kLockViolation);
    EXPECT_TRUE(HasBytes(path_, original));
  }
  // The reader lets go during the wait: the write goes on.
  std::thread release([reader] {
    std::this_thread::sleep_for(100ms);
    close(reader);
  });
  EXPECT_EQ(file->WriteInPlace(header, First(original, header.size())), S_OK);
  release.join();
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, header.size())));
  file.reset();
  const int after = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(after, LOCK_EX | LOCK_NB), 0) << "the lock outlived the file";
  close(after);
}

// Two runs read the file, then both write it: the first write lands, and the
// second, which was made from what the first replaced, is refused.
TEST_F(MediaFileTest, OfTwoRunsThatReadTheSameBytesOnlyOneWrites) {
  const Bytes original = Pattern(30000, 1);
  const Bytes first_header = Pattern(100, 2);
  const Bytes second_header = Pattern(100, 3);
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "replaced");
    asftest::WriteFileBytes(path_, original);
    std::unique_ptr<MediaFile> first;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &first));
    std::unique_ptr<MediaFile> second;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &second));
    ASSERT_TRUE(first != nullptr && second != nullptr);
    const auto write = [&](MediaFile& file, const Bytes& header) {
      return in_place ? file.WriteInPlace(header, First(original, header.size()))
                      : file.Replace(header, First(original, 50));
    };
    HRESULT first_status = E_FAIL;
    std::thread other([&] {
      first_status = write(*first, first_header);
      first.reset();
    });
    const HRESULT second_status = write(*second, second_header);
    second.reset();
    other.join();

    EXPECT_EQ(std::set<HRESULT>({first_status, second_status}),
              std::set<HRESULT>({S_OK, kSharingViolation}));
    const Bytes& landed = first_status == S_OK ? first_header : second_header;
    EXPECT_TRUE(HasBytes(path_, Concatenate(landed, original, in_place ? landed.size() : 50)));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// The events inotify reports for `path` while `action` runs.
std::uint32_t WatchedEventsDuring(const std::string& path, const std::function<void()>& action) {
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watcher, 0);
  EXPECT_GE(inotify_add_watch(watcher, path.c_str(), IN_ALL_EVENTS), 0);
  action();
  std::uint32_t events = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = read(watcher, buffer, sizeof buffer);
    if (length <= 0) break;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      events |= event->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watcher);
  return events;
}

// Reads, then sets the title to `title` through the editor, as a run does.
void SetTitleThroughTheEditor(const std::string& path, const std::u16string& title) {
  IWMMetadataEditor* editor = nullptr;
  ASSERT_EQ(WMCreateEditor(&editor), S_OK);
  const std::u16string wide_path(path.begin(), path.end());
  ASSERT_EQ(editor->Open(wide_path.c_str()), S_OK);
  IWMHeaderInfo3* info = nullptr;
  ASSERT_EQ(editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info)), S_OK);
  WORD stream = 0;
  WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
  WORD length = 0;
  ASSERT_EQ(info->GetAttributeByName(&stream, u"Title", &type, nullptr, &length), S_OK);
  const auto* bytes = reinterpret_cast<const BYTE*>(title.data());
  EXPECT_EQ(info->SetAttribute(stream, u"Title", type, bytes,
                               static_cast<WORD>(title.size() * sizeof(char16_t))),
            S_OK);
  info->Release();
  EXPECT_EQ(editor->Flush(), S_OK);
  editor->Release();
}

// A query, or a run whose title is the file's already, never opens the file
// for writing: watchers (music libraries rescan a file on IN_CLOSE_WRITE),
// a file server's lease and a file system that copies a file on its first
// write (overlayfs) see a reader only.
TEST_F(MediaFileTest, AQueryOrAnUnchangedTitleNeverOpensTheFileForWriting) {
  std::filesystem::copy_file(ASFTITLE_TEST_DATA_DIR "/sample.wma", path_);
  constexpr std::uint32_t kWriterEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;
  const auto query = [&] {
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    Bytes start(16);
    EXPECT_EQ(file->ReadAt(0, start), S_OK);
    EXPECT_EQ(file->Close(), S_OK);
  };
  EXPECT_EQ(WatchedEventsDuring(path_, query) & kWriterEvents, 0u);
  const auto unchanged = [&] { SetTitleThroughTheEditor(path_, u"Sample tone"); };
  EXPECT_EQ(WatchedEventsDuring(path_, unchanged) & kWriterEvents, 0u);
  // The watch does see a run that changes the title.
  const auto retitled = [&] { SetTitleThroughTheEditor(path_, u"Another tone"); };
  EXPECT_NE(WatchedEventsDuring(path_, retitled) & (kWriterEvents | IN_DELETE_SELF), 0u);
}

// Another program holds the lock of each file while it puts a new one, its
// lock taken, in its place: Open follows the new file, and still waits once
// in all, not once for each file.
TEST_F(MediaFileTest, OneWaitForTheLockHoweverOftenTheFileIsReplaced) {
  using namespace std::chrono_literals;
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const ShortLockWait short_wait(400ms);
  int holder = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  bool replaced = false;
  const auto started = std::chrono::steady_clock::now();
  FaultInjector injector;
  injector.Add(BeforeCall(Call::kFlock, 0, [&] {
    if (replaced || std::chrono::steady_clock::now() - started < 250ms) return;
    const std::string other = folder_ + "/other";
    asftest::WriteFileBytes(other, Pattern(1000, 2));
    const int next_holder = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(next_holder, LOCK_EX), 0);
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
    close(holder);  // the old file's lock, which Open then takes
    holder = next_holder;
    replaced = true;
  }));
  std::unique_ptr<MediaFile> file;
  EXPECT_EQ(MediaFile::Open(path_, &file), kLockViolation);
  const auto waited = std::chrono::steady_clock::now() - started;
  close(holder);
  EXPECT_TRUE(replaced);
  // Waiting anew for the new file would take 250 ms + 400 ms.
  EXPECT_LT(waited, 550ms) << "the wait started again with the new file";
}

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
// A write, holding the file's exclusive lock, removes what a killed run left;
// a query holds a shared lock only, and removes nothing.
TEST_F(MediaFileTest, AWriteNeverRemovesAFileItDidNotMake) {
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
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes start = ReadRange(path_, 0, 50);
  ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
  EXPECT_EQ(Entries(folder_), kept);
  // Nor does a replacement take the name from it: it fails, naming the cause.
  EXPECT_EQ(file->Replace(Pattern(100, 2), start), kFileExists);
  EXPECT_TRUE(HasBytes(path_, Pattern(1000, 1)));
  EXPECT_EQ(Entries(folder_), kept);

  // Our name as a hard link to the user's other file, and as special files,
  // which hold nothing a run made.
  const std::string own = folder_ + "/" + own_name;
  struct Planted {
    const char* name;
    std::function<bool()> make;  // false where the system refuses it here
  } const planted[] = {
      {"a hard link", [&] { return link((folder_ + "/keep.wma").c_str(), own.c_str()) == 0; }},
      {"a FIFO", [&] { return mkfifo(own.c_str(), 0600) == 0; }},
      {"a socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (own.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, own.c_str(), own.size() + 1);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         close(fd);
         return bound;
       }},
      {"a device node", [&] { return mknod(own.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(unlink(own.c_str()), 0);
    if (!p.make()) {
      asftest::WriteFileBytes(own, Pattern(10, 1));
      continue;  // (a device node needs root)
    }
    file.reset();
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
    EXPECT_EQ(Entries(folder_), kept);
    EXPECT_EQ(file->Replace(Pattern(100, 2), start), kFileExists);
    EXPECT_TRUE(HasBytes(path_, Pattern(1000, 1)));
    EXPECT_EQ(Entries(folder_), kept);
  }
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
    EXPECT_TRUE(temporary.starts_with(".asftitle"));
    if (!c.expected.empty()) {
      EXPECT_EQ(temporary, c.expected);
    }
    EXPECT_EQ(TemporaryNameOf(c.name), temporary);  // the same in every run
    names.insert(temporary);
  }
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_NE(TemporaryNameOf(longest), TemporaryNameOf(std::string(254, 'x') + "y"));
  // A name that fits whole, spelled as a cut and hashed one: two runs on the
  // two files would take each other's new file.
  for (const std::string& cut_name : {longest, accented}) {
    const std::string lookalike = TemporaryNameOf(cut_name).substr(std::strlen(".asftitle-"));
    EXPECT_NE(TemporaryNameOf(lookalike), TemporaryNameOf(cut_name)) << lookalike;
  }
  // A cut never splits a character: "\xC3" ends the kept part only with its
  // second byte after it.
  const std::string cut = TemporaryNameOf(accented);
  EXPECT_EQ(cut.find("\xC3-"), std::string::npos) << cut;
}

// File systems that hand out inode numbers anew at every mount (FAT and
// exFAT through FUSE) still let the next write find a killed run's leftover.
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
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const auto start = First(original, 50);
  ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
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

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes header = Pattern(9000, 4);
  ASSERT_EQ(file->Replace(header, First(original, 2000)), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, 2000)));
  EXPECT_EQ(static_cast<std::size_t>(listxattr(path_.c_str(), nullptr, 0)), listed);
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

TEST_F(MediaFileTest, AWriteCostsTheSameWhateverTheFolderHolds) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const Bytes start = ReadRange(path_, 0, 50);
  const auto calls_of_open = [&](std::vector<Call>* calls) {
    FaultInjector recorder;
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    EXPECT_EQ(file->WriteInPlace(start, start), S_OK);
    *calls = recorder.calls();
  };
  std::vector<Call> alone;
  ASSERT_NO_FATAL_FAILURE(calls_of_open(&alone));
  for (int i = 0; i < 2000; ++i) {
    asftest::WriteFileBytes(folder_ + "/.song" + std::to_string(i) + ".wma.asftitle-abc123", Bytes{});
  }
  std::vector<Call> crowded;
  ASSERT_NO_FATAL_FAILURE(calls_of_open(&crowded));
  EXPECT_TRUE(crowded == alone) << "the calls depend on what else the folder holds";
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(MediaFileTest, WriteInPlaceChangesOnlyTheHeaderBytes) {
  const Bytes original = Pattern(300 * 1024, 1);
  asftest::WriteFileBytes(path_, original);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  const ino_t inode = StatOf(path_).st_ino;

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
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

TEST_F(MediaFileTest, WriteInPlaceWritesOnlyTheGivenBytesAtTheirOffset) {
  const Bytes original = Pattern(20 * 1024, 1);
  asftest::WriteFileBytes(path_, original);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  // A page of a 10 KiB header, at 4096.
  const Bytes page = Pattern(4096, 77);
  ASSERT_EQ(file->WriteInPlace(page, First(original, 10 * 1024), 4096), S_OK);
  Bytes expected = original;
  std::copy(page.begin(), page.end(), expected.begin() + 4096);
  EXPECT_TRUE(HasBytes(path_, expected));
}

TEST_F(MediaFileTest, RefusesAHeaderLongerThanTheFileOrInPlaceOfAnotherSize) {
  const Bytes original = Pattern(100, 1);
  asftest::WriteFileBytes(path_, original);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  Bytes longer = original;
  longer.push_back(0);
  EXPECT_EQ(file->WriteInPlace(Pattern(101, 2), longer), E_INVALIDARG);
  EXPECT_EQ(file->WriteInPlace(Pattern(11, 2), First(original, 10)), E_INVALIDARG);
  EXPECT_EQ(file->WriteInPlace(Pattern(4, 2), First(original, 10), 7), E_INVALIDARG);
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

    std::unique_ptr<MediaFile> file;

    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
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

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes header = Pattern(9000, 4);
  ASSERT_EQ(file->Replace(header, First(original, 2000)), S_OK);
  EXPECT_TRUE(S_ISLNK(StatOf(path_).st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(path_), "music/real.wma");
  EXPECT_TRUE(HasBytes(target, Concatenate(header, original, 2000)));
  EXPECT_EQ(Entries(folder_ + "/music"), std::set<std::string>{"real.wma"});
}

// Sets the store's settings for one test, and puts the defaults back.
class StoreSettingsFor {
 public:
  explicit StoreSettingsFor(runtime::HardLinks hard_links) {
    runtime::ActiveStoreSettings().hard_links = hard_links;
  }
  ~StoreSettingsFor() { runtime::ActiveStoreSettings() = runtime::StoreSettings{}; }
};

// Whether the file system at `path` can insert whole blocks into a file
// (FALLOC_FL_INSERT_RANGE): ext4 and XFS.
bool InsertsBlocks(const std::string& path) {
  struct statfs status {};
  return statfs(path.c_str(), &status) == 0 &&
         (status.f_type == 0xEF53 || status.f_type == 0x58465342);
}

// A change that needs a new file, for a file with several hard links: refused
// unless asked; split, this name gets the new file; kept, the one file is
// rewritten (its media moved by whole blocks inserted, or copied back from
// the backup), every name sees it and no backup stays. A write in place
// needs none of this.
TEST_F(MediaFileTest, AHardLinkedFileIsRefusedSplitOrRewrittenAsAsked) {
  using runtime::HardLinks;
  constexpr std::size_t kOldHeader = 2000;
  struct Case {
    const char* name;
    HardLinks hard_links;
    std::size_t new_header;
    HRESULT status;
    bool this_name_new;
    bool other_name_new;
  } const cases[] = {
      {"refused", HardLinks::kRefuse, 9000, kNotSupported, false, false},
      {"split", HardLinks::kSplit, 9000, S_OK, true, false},
      {"kept, the media copied from the backup", HardLinks::kKeep, 9000, S_OK, true, true},
      {"kept, grown by whole blocks", HardLinks::kKeep, kOldHeader + 2 * 4096, S_OK, true, true},
      {"kept, shrunk", HardLinks::kKeep, 700, S_OK, true, true},
  };
  const Bytes original = Pattern(300000, 5);
  const std::string other = folder_ + "/other-name.wma";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(other);
    asftest::WriteFileBytes(path_, original);
    ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);
    const ino_t inode = StatOf(path_).st_ino;
    const StoreSettingsFor settings(c.hard_links);

    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    const Bytes header = Pattern(c.new_header, 6);
    std::vector<Call> calls;
    {
      FaultInjector recorder;
      EXPECT_EQ(file->Replace(header, First(original, kOldHeader)), c.status);
      calls = recorder.calls();
    }
    const Bytes edited = Concatenate(header, original, kOldHeader);
    EXPECT_TRUE(HasBytes(path_, c.this_name_new ? edited : original));
    EXPECT_TRUE(HasBytes(other, c.other_name_new ? edited : original));
    EXPECT_EQ(StatOf(path_).st_ino == inode, c.hard_links != HardLinks::kSplit);
    EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other-name.wma"}));
    if (c.new_header == kOldHeader + 2 * 4096 && InsertsBlocks(folder_)) {
      // Only the backup was copied.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::kCopyFileRange), 1);
    }
    if (SUCCEEDED(c.status)) {
      EXPECT_EQ(file->size(), edited.size());
      Bytes start(16);
      ASSERT_EQ(file->ReadAt(0, start), S_OK);
      EXPECT_EQ(start, Bytes(header.begin(), header.begin() + 16));
    }
  }
  // A change that fits in place needs no new file: written, for every name.
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes now = asftest::ReadFileBytes(path_);
  const Bytes header = Pattern(100, 7);
  ASSERT_EQ(file->WriteInPlace(header, First(now, 100)), S_OK);
  EXPECT_TRUE(HasBytes(other, Concatenate(header, now, header.size())));
  EXPECT_EQ(StatOf(path_).st_nlink, 2u);
}

// A rewrite killed midway leaves its backup beside the half-written file:
// reads come from the backup, a write puts it back first (in place: the
// inode and its names stay) and goes on from it. What sits at the backup
// name unmarked is the user's: never read, nor written over.
TEST_F(MediaFileTest, ABackupLeftBesideTheFileIsReadAndPutBackByTheNextWrite) {
  const Bytes original = Pattern(50000, 8);
  const Bytes half_written = Pattern(70000, 9);
  asftest::WriteFileBytes(path_, half_written);
  const std::string other = folder_ + "/other-name.wma";
  ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);
  const ino_t inode = StatOf(path_).st_ino;
  const std::string backup = folder_ + "/" + BackupNameOf("song.wma", inode);
  asftest::WriteFileBytes(backup, original);

  {
    // Unmarked: not ours. Read the file as it is; a rewrite keeping the
    // links would rename over it, so it is refused.
    const StoreSettingsFor settings(runtime::HardLinks::kKeep);
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    EXPECT_EQ(file->size(), half_written.size());
    EXPECT_EQ(file->Replace(Pattern(9000, 1), First(half_written, 100)), kFileExists);
    EXPECT_EQ(runtime::LastFailureCause(), runtime::FailureCause::kFileAtBackupName);
    EXPECT_TRUE(HasBytes(backup, original));
    EXPECT_TRUE(HasBytes(path_, half_written));
  }

  ASSERT_EQ(setxattr(backup.c_str(), kBackupMark, "", 0, 0), 0);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  EXPECT_EQ(file->size(), original.size());
  Bytes read(original.size());
  ASSERT_EQ(file->ReadAt(0, read), S_OK);
  EXPECT_EQ(read, original);
  EXPECT_TRUE(HasBytes(path_, half_written));  // reading changes nothing

  const Bytes header = Pattern(100, 10);
  ASSERT_EQ(file->WriteInPlace(header, First(original, 100)), S_OK);
  const Bytes expected = Concatenate(header, original, header.size());
  EXPECT_TRUE(HasBytes(path_, expected));
  EXPECT_TRUE(HasBytes(other, expected));
  EXPECT_EQ(StatOf(path_).st_ino, inode);
  EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other-name.wma"}));
}

// A backup that another run put back meanwhile is not put back again: the
// file changed since it was read.
TEST_F(MediaFileTest, ABackupPutBackByAnotherRunMeanwhileIsNotPutBackAgain) {
  const Bytes original = Pattern(50000, 8);
  asftest::WriteFileBytes(path_, Pattern(60000, 9));
  const std::string backup = folder_ + "/" + BackupNameOf("song.wma", StatOf(path_).st_ino);
  asftest::WriteFileBytes(backup, original);
  ASSERT_EQ(setxattr(backup.c_str(), kBackupMark, "", 0, 0), 0);
  std::unique_ptr<MediaFile> first;
  std::unique_ptr<MediaFile> second;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &first));
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &second));
  const Bytes header_a = Pattern(100, 10);
  const Bytes header_b = Pattern(100, 11);
  HRESULT status_a = E_FAIL;
  HRESULT status_b = E_FAIL;
  // Each lets go of its lock once done, as a run does.
  std::thread a([&] {
    status_a = first->WriteInPlace(header_a, First(original, 100));
    first.reset();
  });
  std::thread b([&] {
    status_b = second->WriteInPlace(header_b, First(original, 100));
    second.reset();
  });
  a.join();
  b.join();
  ASSERT_EQ(std::set<HRESULT>({status_a, status_b}), (std::set<HRESULT>{S_OK, kSharingViolation}));
  EXPECT_TRUE(HasBytes(path_, Concatenate(status_a == S_OK ? header_a : header_b, original, 100)));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

// A replacement's copy tells how far it is as it goes, in order, ending
// with the whole: the shell draws it on a terminal.
TEST_F(MediaFileTest, AReplacementTellsHowFarItsCopyIs) {
  const Bytes original = Pattern(1000000, 3);
  asftest::WriteFileBytes(path_, original);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  const StoreSettingsFor settings(runtime::HardLinks::kRefuse);
  runtime::ActiveStoreSettings().copy_progress = [&](std::uint64_t done, std::uint64_t total) {
    told.emplace_back(done, total);
  };
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  {
    // Through the buffer, a step per 256 KiB.
    FaultInjector injector;
    injector.Add(FailCall(Call::kCopyFileRange, 0, EXDEV));
    ASSERT_EQ(file->Replace(Pattern(9000, 4), First(original, 2000)), S_OK);
  }
  const std::uint64_t tail = original.size() - 2000;
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(told.back(), std::make_pair(tail, tail));
  for (std::size_t i = 1; i < told.size(); ++i) {
    EXPECT_EQ(told[i].second, tail);
    EXPECT_LE(told[i - 1].first, told[i].first);
  }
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

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path, &file));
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

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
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
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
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
      // Size, time and inode as they were: only the bytes tell.
      {"header rewritten within the same timestamp",
       [](const std::string& path) { OverwriteByteKeepingTimes(path, 50); }},
      // As a program that keeps timestamps does: only the change time tells.
      {"media rewritten, its time put back",
       [](const std::string& path) { OverwriteByteKeepingTimes(path, 9000); }},
      {"removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
  };
  for (const bool in_place : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ", replaced"));
      asftest::WriteFileBytes(path_, original);
      std::unique_ptr<MediaFile> file;
      ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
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

// Another program, ignoring the lock, writes the file after its media were
// copied: the rename would lose its bytes.
TEST_F(MediaFileTest, AFileChangedDuringTheCopyIsNotReplaced) {
  const Bytes original = Pattern(100000, 1);
  const std::string late = "late bytes";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint64_t at;  // where the late bytes land
  } const cases[] = {
      {"appended",
       [&] { std::ofstream(path_, std::ios::binary | std::ios::app) << late; },
       original.size()},
      {"overwritten within the media, its time put back",
       [&] {
         const struct stat before = StatOf(path_);
         {
           std::fstream stream(path_, std::ios::in | std::ios::out | std::ios::binary);
           stream.seekp(50000);
           stream << late;
         }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
       },
       50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    injector.Add(BeforeCall(Call::kFsync, 1, c.change));
    EXPECT_EQ(file->Replace(Pattern(500, 2), First(original, 100)), kSharingViolation);
    Bytes changed = original;
    changed.resize(std::max<std::size_t>(changed.size(), c.at + late.size()));
    std::copy(late.begin(), late.end(), changed.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_TRUE(HasBytes(path_, changed));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// Another run (or program) takes the temporary name while the new file has
// it: the file at that name is not ours to rename over the original, nor to
// remove.
TEST_F(MediaFileTest, ANewFileTakenFromItsTemporaryNameIsNotRenamed) {
  const Bytes original = Pattern(100000, 1);
  const std::string temporary = folder_ + "/" + TemporaryNameOf("song.wma");
  const Bytes theirs = Pattern(50000, 7);
  const auto take_the_name = [&] {
    ASSERT_EQ(unlink(temporary.c_str()), 0);
    asftest::WriteFileBytes(temporary, theirs);
    setxattr(temporary.c_str(), kTemporaryMark, "", 0, 0);
  };
  asftest::WriteFileBytes(path_, original);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  FaultInjector injector;
  injector.Add(FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP));
  // (flock #1 is the file's exclusive lock, #2 the new file's.)
  injector.Add(BeforeCall(Call::kFlock, 2, take_the_name));
  EXPECT_EQ(file->Replace(Pattern(500, 2), First(original, 100)), kSharingViolation);
  EXPECT_TRUE(HasBytes(path_, original));
  EXPECT_TRUE(HasBytes(temporary, theirs));
}

// A program that ignores the lock changes the header at the last call
// before the write or the rename that is not the final check itself: all
// that prepares the write comes before that check.
TEST_F(MediaFileTest, AChangeJustBeforeTheWriteOrTheRenameIsCaught) {
  const Bytes original = Pattern(100000, 1);
  const auto change = [&] { OverwriteByteKeepingTimes(path_, 50); };
  struct Case {
    const char* name;
    bool in_place;
    Fault fault;
  } const cases[] = {
      // (openat #1 is the leftover's, #2 the file's for writing.)
      {"in place, as the file is opened for writing", true, BeforeCall(Call::kOpenat, 2, change)},
      {"replaced, as the new file is locked", false, BeforeCall(Call::kFlock, 2, change)},
      {"replaced, as the new file is named", false, BeforeCall(Call::kLinkat, 1, change)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    injector.Add(c.fault);
    const HRESULT hr = c.in_place ? file->WriteInPlace(Pattern(500, 2), First(original, 500))
                                  : file->Replace(Pattern(500, 2), First(original, 100));
    EXPECT_EQ(hr, kSharingViolation);
    Bytes changed = original;
    changed[50] = '!';
    EXPECT_TRUE(HasBytes(path_, changed));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// Where flock is made of byte-range locks (NFS, CIFS), as this one is, an
// exclusive lock needs a descriptor open for writing.
int ByteRangeFlock(int fd, int operation) {
  struct flock range {};
  range.l_whence = SEEK_SET;
  const int kind = operation & ~LOCK_NB;
  range.l_type = kind == LOCK_SH ? F_RDLCK : kind == LOCK_EX ? F_WRLCK : F_UNLCK;
  if (fcntl(fd, (operation & LOCK_NB) != 0 ? F_SETLK : F_SETLKW, &range) == 0) return 0;
  if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
  return -1;
}

TEST_F(MediaFileTest, WritesWorkWhereLocksAreByteRanges) {
  const Bytes original = Pattern(100000, 1);
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "replaced");
    asftest::WriteFileBytes(path_, original);
    FaultInjector injector;
    os::Active().flock = ByteRangeFlock;
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    ASSERT_NE(file, nullptr);
    const Bytes header = Pattern(500, 2);
    const HRESULT hr = in_place ? file->WriteInPlace(header, First(original, 500))
                                : file->Replace(header, First(original, 100));
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, in_place ? 500 : 100)));
  }
  // A query opens nothing for writing.
  FaultInjector injector;
  os::Active().flock = ByteRangeFlock;
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  for (const auto& record : injector.records()) {
    if (record.call == Call::kOpenat && record.fd >= 0) {
      EXPECT_EQ(fcntl(record.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    }
  }
}

// The file's status as it was when opened, whatever has happened since: a
// file system whose times and sizes cannot tell a change.
struct stat status_at_open;
int StatusAsAtOpen(int fd, struct stat* status) {
  if (fstat(fd, status) != 0) return -1;
  if (status->st_dev == status_at_open.st_dev && status->st_ino == status_at_open.st_ino) {
    *status = status_at_open;
  }
  return 0;
}

// Another program puts its own file at the name just before the new file
// is named: where the file's status cannot tell, the check of the name is
// what keeps the rename from throwing that file away.
TEST_F(MediaFileTest, AFileRenamedOverTheNameIsNotReplacedWhereItsStatusCannotTell) {
  const Bytes original = Pattern(10000, 1);
  asftest::WriteFileBytes(path_, original);
  status_at_open = StatOf(path_);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const auto put_theirs = [&] {
    asftest::WriteFileBytes(path_ + ".theirs", original);
    ASSERT_EQ(rename((path_ + ".theirs").c_str(), path_.c_str()), 0);
  };
  FaultInjector injector;
  os::Active().fstat = StatusAsAtOpen;
  injector.Add(BeforeCall(Call::kLinkat, 1, put_theirs));
  EXPECT_EQ(file->Replace(Pattern(500, 2), First(original, 100)), kSharingViolation);
  EXPECT_NE(StatOf(path_).st_ino, status_at_open.st_ino);
  EXPECT_TRUE(HasBytes(path_, original));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

// Who the process is, as the seam reports it.
bool NoCapabilities(int) { return false; }
bool AllButSettingCapabilities(int capability) { return capability != CAP_SETFCAP; }
uid_t SomeoneElse() { return 12345; }
uid_t Root() { return 0; }
bool InNoGroup(gid_t) { return false; }

// A write clears set-ID bits (unless the writer has CAP_FSETID) and file
// capabilities (whoever writes): an in-place write puts them back, or is
// refused before it writes where this process could not.
TEST_F(MediaFileTest, AnInPlaceWritePutsBackWhatItClearsOrIsRefused) {
  // CAP_NET_BIND_SERVICE, permitted and effective (revision 2, little-endian).
  std::string capabilities(20, '\0');
  capabilities[0] = 0x01;
  capabilities[3] = 0x02;
  capabilities[5] = 0x04;
  struct Case {
    const char* name;
    mode_t mode;
    bool with_capabilities;
    std::function<void(os::Calls&)> who;
    HRESULT expected;
    runtime::FailureCause cause;
  } const cases[] = {
      {"capabilities, by root", 0644, true, [](os::Calls&) {}, S_OK, runtime::FailureCause::kNone},
      {"capabilities, without CAP_SETFCAP", 0644, true,
       [](os::Calls& sys) { sys.has_capability = AllButSettingCapabilities; }, E_ACCESSDENIED,
       runtime::FailureCause::kCapabilitiesNotKept},
      {"set-user-ID, by its owner", 04755, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.geteuid = Root;
       },
       S_OK, runtime::FailureCause::kNone},
      {"set-user-ID of another user", 04755, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.geteuid = SomeoneElse;
       },
       E_ACCESSDENIED, runtime::FailureCause::kSetUserIdNotKept},
      {"set-group-ID of a group not ours", 02755, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.geteuid = Root;
         sys.in_group = InNoGroup;
       },
       E_ACCESSDENIED, runtime::FailureCause::kSetGroupIdNotKept},
      // Without group execution the bit marks mandatory locking: not cleared.
      {"set-group-ID without group execution", 02745, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.in_group = InNoGroup;
       },
       S_OK, runtime::FailureCause::kNone},
  };
  const Bytes original = Pattern(10000, 1);
  const Bytes header = Pattern(500, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    if (c.with_capabilities) {
      if (geteuid() != 0) ASFTEST_SKIP() << "needs root to set file capabilities";
      if (setxattr(path_.c_str(), "security.capability", capabilities.data(), capabilities.size(),
                   0) != 0) {
        ASFTEST_SKIP() << "the file system here keeps no file capabilities";
      }
    }
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    c.who(os::Active());
    EXPECT_EQ(file->WriteInPlace(header, First(original, 500)), c.expected);
    EXPECT_EQ(runtime::LastFailureCause(), c.cause);
    EXPECT_TRUE(HasBytes(path_, SUCCEEDED(c.expected) ? Concatenate(header, original, 500)
                                                      : original));
    EXPECT_EQ(StatOf(path_).st_mode & 07777, c.mode);
    if (c.with_capabilities) {
      std::string kept(64, '\0');
      const ssize_t size = getxattr(path_.c_str(), "security.capability", kept.data(), kept.size());
      kept.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
      EXPECT_EQ(kept, capabilities);
    }
  }
}

// ---------------------------------------------------------------------------
// The folder: a run renames only in the folder where it found the file.

void Exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << strerror(errno);
}

// Whether a call looks a name up: where a swapped folder can make a difference.
bool LooksUpAName(Call call) {
  switch (call) {
    case Call::kOpenat:
    case Call::kOpenatTmpfile:
    case Call::kFstatat:
    case Call::kFaccessat:
    case Call::kReadlinkat:
    case Call::kLinkat:
    case Call::kRenameat:
    case Call::kUnlinkat:
      return true;
    default:
      return false;
  }
}

// Another user owns a folder on the way to the file and swaps their folder
// in it with a link to one of root's, at any moment of the run: one
// swap before one name lookup of the run, and the swap back before a later
// one (or after the run), for every pair. The file replaced is always the
// one read, in the folder it was found in; the other folder's file is never
// touched.
TEST_F(MediaFileTest, AFolderSwappedDuringTheRunNeverMisdirectsTheReplacement) {
  const std::string secret = folder_ + "/secret";
  const std::string shared = folder_ + "/shared";
  const std::string theirs = shared + "/album";  // while not swapped
  for (const std::string& folder : {secret, shared, theirs}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  ASSERT_EQ(symlink(secret.c_str(), (shared + "/decoy").c_str()), 0);
  const std::string path = shared + "/album/song.wma";
  const Bytes original = Pattern(20000, 1);
  const Bytes secret_bytes = Pattern(30000, 2);
  const Bytes header = Pattern(3000, 3);
  const Bytes replaced = Concatenate(header, original, 1000);
  const auto swap = [&] { Exchange(shared + "/album", shared + "/decoy"); };

  const auto run = [&](const std::vector<Fault>& faults) {
    asftest::WriteFileBytes(theirs + "/song.wma", original);
    asftest::WriteFileBytes(secret + "/song.wma", secret_bytes);
    FaultInjector injector;
    for (const Fault& fault : faults) injector.Add(fault);
    std::unique_ptr<MediaFile> file;
    HRESULT hr = MediaFile::Open(path, &file);
    if (SUCCEEDED(hr)) hr = file->Replace(header, First(original, 1000));
    file.reset();
    return std::make_pair(hr, injector.calls());
  };
  const std::vector<Call> calls = run({}).second;
  ASSERT_TRUE(HasBytes(theirs + "/song.wma", replaced));

  std::map<Call, int> seen_first;
  for (std::size_t first = 0; first < calls.size(); ++first) {
    const int first_occurrence = ++seen_first[calls[first]];
    if (!LooksUpAName(calls[first])) continue;
    std::map<Call, int> seen_second = seen_first;
    for (std::size_t second = first + 1; second <= calls.size(); ++second) {
      // The last round swaps back only after the run.
      const bool back_in_run = second < calls.size();
      const int second_occurrence = back_in_run ? ++seen_second[calls[second]] : 0;
      if (back_in_run && !LooksUpAName(calls[second])) continue;
      SCOPED_TRACE("swapped before " + NameOf(calls[first]) + " #" +
                   std::to_string(first_occurrence) + ", back before " +
                   (back_in_run ? NameOf(calls[second]) + " #" + std::to_string(second_occurrence)
                                : std::string("the end")));
      std::vector<Fault> faults = {BeforeCall(calls[first], first_occurrence, swap)};
      if (back_in_run) faults.push_back(BeforeCall(calls[second], second_occurrence, swap));
      const HRESULT hr = run(faults).first;
      if (std::filesystem::is_symlink(theirs)) swap();

      EXPECT_TRUE(HasBytes(secret + "/song.wma", secret_bytes));
      EXPECT_TRUE(HasBytes(theirs + "/song.wma", SUCCEEDED(hr) ? replaced : original))
          << std::hex << hr;
      EXPECT_EQ(Entries(secret), std::set<std::string>{"song.wma"});
      EXPECT_EQ(Entries(theirs), std::set<std::string>{"song.wma"});
    }
  }
}

// ---------------------------------------------------------------------------
// Fault injection: each system call of each operation fails in turn.

enum class Expect {
  kFailure,            // a failure status, the original exactly as it was
  kFailureAfterRename, // the new file is complete at the path, but not known durable
  kSuccess,            // the failure is harmless (best-effort step) or retried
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
  if (operation.write == nullptr) return Expect::kFailure;
  // A write first removes a leftover, only best effort: its calls run from
  // the write's first openat (the leftover's) to that file's close. One that
  // stays harms no write in place, but holds the name a new file needs.
  const auto at = static_cast<std::ptrdiff_t>(index);
  const auto cleanup = std::find(calls.begin(), calls.end(), Call::kOpenat);
  const auto cleanup_end = std::find(cleanup, calls.end(), Call::kClose);
  if (at >= cleanup - calls.begin() && at <= cleanup_end - calls.begin()) {
    const bool removed = call == Call::kClose;
    return removed || !std::string_view(operation.name).starts_with("Replace") ? Expect::kSuccess
                                                                               : Expect::kFailure;
  }
  if (call == Call::kOpenatTmpfile && error == EOPNOTSUPP) return Expect::kSuccess;
  // A replacement's second openat opens the folder for reading; one that may
  // not be read (a drop box) is named and flushed another way.
  const bool folder_opened = std::count(calls.begin(), calls.begin() + at + 1, Call::kOpenat) == 2;
  if (call == Call::kOpenat && error == EACCES && folder_opened &&
      std::string_view(operation.name).starts_with("Replace")) {
    return Expect::kSuccess;
  }
  if (call == Call::kCopyFileRange && error == EXDEV) return Expect::kSuccess;
  // The temporary mark, the last attribute set before the data, finding no
  // room left: the new file goes unmarked.
  const bool data_next = index + 1 < calls.size() &&
                         (calls[index + 1] == Call::kFtruncate || calls[index + 1] == Call::kFsync);
  if (call == Call::kFsetxattr && error == ENOSPC && data_next) return Expect::kSuccess;
  for (std::size_t i = 0; i < index; ++i) {
    if (calls[i] == Call::kRenameat) {
      // Removing the temporary mark is best effort, not knowing the new
      // file's times only stops a second write, and the old file's
      // descriptor is only read from: its close cannot lose data.
      const bool harmless = call == Call::kFremovexattr || call == Call::kFstat ||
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
      OpenOrFail(path_, &file);
      // (The failure to open is recorded; the caller finds E_FAIL.)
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
      Bytes start(16);
      EXPECT_EQ(file->ReadAt(0, start), S_OK);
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
        }
        EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
      }
    }
  }
}

// A run killed before any of its calls leaves the old or the new file, and at
// most a temporary file that the next write removes.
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
      std::unique_ptr<MediaFile> file;
      ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
      ASSERT_EQ(file->WriteInPlace(First(now, 16), First(now, 16)), S_OK);
      EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
    }
  }
}

// The ways a rewrite that keeps a file's hard links can go.
struct Rewrite {
  const char* name;
  std::size_t new_header_size;
  std::vector<Fault> setup;
};

std::vector<Rewrite> Rewrites() {
  return {
      {"media copied from the backup", 7000, {}},
      {"grown by whole blocks", kOldHeaderSize + 4096, {}},
      {"blocks not inserted", kOldHeaderSize + 4096, {FailCall(Call::kFallocate, 0, EOPNOTSUPP)}},
      {"backup named from the start", 7000, {FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP)}},
  };
}

class RewriteFaultTest : public MediaFileFaultTest {
 protected:
  void PrepareLinked() {
    std::filesystem::remove(other_);
    Prepare();
    ASSERT_EQ(link(path_.c_str(), other_.c_str()), 0);
  }

  // Beside the file's names (and the leftover), at most its backup, holding
  // the file's bytes as they are now: a next run that puts it back changes
  // nothing.
  void ExpectNothingElseBeside(const Bytes& now) {
    for (const std::string& name : EntriesButTheLeftover()) {
      if (name == "song.wma" || name == "other.wma") continue;
      EXPECT_EQ(name, BackupNameOf("song.wma", StatOf(path_).st_ino));
      EXPECT_TRUE(HasBytes(folder_ + "/" + name, now));
    }
  }

  const StoreSettingsFor settings_{runtime::HardLinks::kKeep};
  const std::string other_ = folder_ + "/other.wma";
};

// Every call of a rewrite that keeps the links failing in turn, or coming
// back short: the file, at both names, is as it was, or rewritten where the
// failure did no harm (or came after the backup was removed, not yet known
// to be on disk).
TEST_F(RewriteFaultTest, NoFailingCallLosesTheFile) {
  for (const Rewrite& rewrite : Rewrites()) {
    const Bytes header = Pattern(rewrite.new_header_size, 200);
    const Bytes expected = Concatenate(header, original_, kOldHeaderSize);
    const Operation operation{
        rewrite.name, rewrite.setup,
        [&](MediaFile& file) { return file.Replace(header, First(original_, kOldHeaderSize)); },
        nullptr};
    ASSERT_NO_FATAL_FAILURE(PrepareLinked());
    const Run clean = RunOperation(operation, {});
    ASSERT_EQ(clean.status, S_OK) << rewrite.name;
    ASSERT_TRUE(HasBytes(other_, expected)) << rewrite.name;

    std::map<Call, int> seen;
    for (std::size_t index = 0; index < clean.calls.size(); ++index) {
      const Call call = clean.calls[index];
      const int occurrence = ++seen[call];
      std::vector<int> errors = {EIO, ENOSPC, EACCES};
      if (RetriedAfterInterrupt(call)) errors.push_back(EINTR);
      if (Transfers(call)) errors.push_back(0);
      for (const int error : errors) {
        SCOPED_TRACE(std::string(rewrite.name) + ": call " + std::to_string(index) + ", " +
                     NameOf(call) + " #" + std::to_string(occurrence) + " -> " +
                     (error == 0 ? std::string("short") : std::string(strerrordesc_np(error))));
        ASSERT_NO_FATAL_FAILURE(PrepareLinked());
        const ino_t inode = StatOf(path_).st_ino;
        const int descriptors = OpenDescriptorCount();
        const Run run = RunOperation(
            operation,
            {error == 0 ? ShortenCall(call, occurrence) : FailCall(call, occurrence, error)});
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        const Bytes now = asftest::ReadFileBytes(path_);
        if (SUCCEEDED(run.status)) {
          EXPECT_TRUE(now == expected);
        } else {
          EXPECT_TRUE(now == original_ || (run.status == kStatusRenameNotDurable && now == expected))
              << std::hex << run.status;
        }
        EXPECT_TRUE(HasBytes(other_, now));
        EXPECT_EQ(StatOf(path_).st_ino, inode);
        EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
        ExpectNothingElseBeside(now);
      }
    }
  }
}

// A rewrite killed before any of its calls leaves, at both names, the old or
// the new file, or a backup of the old one that the next write puts back
// before it writes.
TEST_F(RewriteFaultTest, AKilledRewriteIsPutBackByTheNextWrite) {
  for (const Rewrite& rewrite : Rewrites()) {
    const Bytes header = Pattern(rewrite.new_header_size, 200);
    const Bytes expected = Concatenate(header, original_, kOldHeaderSize);
    const auto replace = [&](MediaFile& file) {
      return file.Replace(header, First(original_, kOldHeaderSize));
    };
    ASSERT_NO_FATAL_FAILURE(PrepareLinked());
    const Run clean = RunOperation({rewrite.name, rewrite.setup, replace, nullptr}, {});
    std::map<Call, int> seen;
    for (std::size_t index = 0; index < clean.calls.size(); ++index) {
      const Call call = clean.calls[index];
      const int occurrence = ++seen[call];
      SCOPED_TRACE(std::string(rewrite.name) + ": killed before call " + std::to_string(index) +
                   ", " + NameOf(call) + " #" + std::to_string(occurrence));
      ASSERT_NO_FATAL_FAILURE(PrepareLinked());
      const ino_t inode = StatOf(path_).st_ino;
      const std::string backup = folder_ + "/" + BackupNameOf("song.wma", inode);
      const pid_t child = fork();
      ASSERT_NE(child, -1);
      if (child == 0) {
        std::unique_ptr<MediaFile> file;
        if (FAILED(MediaFile::Open(path_, &file))) _exit(2);
        FaultInjector injector;
        for (const Fault& fault : rewrite.setup) injector.Add(fault);
        injector.Add(BeforeCall(call, occurrence, [] { kill(getpid(), SIGKILL); }));
        replace(*file);
        _exit(3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      const Bytes now = asftest::ReadFileBytes(path_);
      const bool backup_left = std::filesystem::exists(backup);
      if (backup_left) {
        EXPECT_TRUE(HasBytes(backup, original_));
      } else {
        EXPECT_TRUE(now == original_ || now == expected);
      }
      std::unique_ptr<MediaFile> file;
      ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
      Bytes start(16);
      ASSERT_EQ(file->ReadAt(0, start), S_OK);
      ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
      file.reset();
      const Bytes after = asftest::ReadFileBytes(path_);
      EXPECT_TRUE(backup_left ? after == original_ : after == now);
      EXPECT_TRUE(HasBytes(other_, after));
      EXPECT_EQ(StatOf(path_).st_ino, inode);
      EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other.wma"}));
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
      // FAT through FUSE: the new file's size comes from its last byte.
      {"no ftruncate", {FailCall(Call::kFtruncate, 0, EPERM)}},
      // A drop box (1733): the folder is not opened for reading (openat #1
      // of a write is the leftover's, #2 the folder's).
      {"a folder that may not be read", {FailCall(Call::kOpenat, 2, EACCES)}},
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

// Where the new file cannot be given its size (FAT through FUSE), a hole at
// the file's end still counts.
TEST_F(MediaFileFaultTest, AHoleAtTheEndIsKeptWithoutFtruncate) {
  Bytes original = Pattern(20000, 1);
  original.resize(100000, 0);
  asftest::WriteFileBytes(path_, Pattern(20000, 1));
  ASSERT_EQ(truncate(path_.c_str(), 100000), 0);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  FaultInjector injector;
  injector.Add(FailCall(Call::kFtruncate, 0, EPERM));
  const Bytes header = Pattern(3000, 2);
  EXPECT_EQ(file->Replace(header, First(original, 1000)), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, 1000)));
}

// The rename is done when the folder's flush fails: the status says so,
// apart from the failures that leave the file as it was.
TEST_F(MediaFileFaultTest, AFolderNotFlushedAfterTheRenameSaysTheFileIsRetitled) {
  Prepare();
  // (fsync #1 is the new file's, #2 the folder's.)
  const Run run = RunOperation(Operations()[2], {FailCall(Call::kFsync, 2, EIO)});
  EXPECT_EQ(run.status, HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED)) << std::hex << run.status;
  EXPECT_NE(run.status, NS_E_FILE_WRITE);
  EXPECT_TRUE(HasBytes(path_, Concatenate(kNewHeader, original_, kOldHeaderSize)));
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
  struct Case {
    int error;
    mode_t mode;  // 0600 is a new file's mode already
  } const cases[] = {{ENOSYS, 0600}, {ENOSYS, 0640}, {EOPNOTSUPP, 0600}, {EOPNOTSUPP, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strerrordesc_np(c.error)) + ", mode " + std::to_string(c.mode));
    Prepare();
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    const Run run = RunOperation(Operations()[2], {FailCall(Call::kFchmod, 0, c.error)});
    EXPECT_EQ(StatOf(path_).st_mode & 07777, c.mode);
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
    if (c.mode == 0600) {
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
      // (openat #1 of a write is the leftover's, #2 the folder's or the file's.)
      {"no descriptor left in the system", kReplace, {FailCall(Call::kOpenat, 2, ENFILE)},
       kTooManyOpenFiles},
      {"no descriptor left for the new file", kReplace, {FailCall(Call::kOpenatTmpfile, 1, EMFILE)},
       kTooManyOpenFiles},
      {"file not writable", kInPlace, {FailCall(Call::kOpenat, 2, EACCES)}, E_ACCESSDENIED},
      {"file immutable", kInPlace, {FailCall(Call::kOpenat, 2, EPERM)}, E_ACCESSDENIED},
      {"file on a read-only mount", kInPlace, {FailCall(Call::kOpenat, 2, EROFS)}, E_ACCESSDENIED},
      {"file not writable, replaced", kReplace, {FailCall(Call::kFaccessat, 1, EACCES)},
       E_ACCESSDENIED},
      {"read-only mount, replaced", kReplace, {FailCall(Call::kFaccessat, 1, EROFS)},
       E_ACCESSDENIED},
      {"disk full", kReplace, {FailCall(Call::kPwrite, 1, ENOSPC)}, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"quota", kReplace, {FailCall(Call::kPwrite, 1, EDQUOT)}, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"past the file size limit", kReplace, {FailCall(Call::kPwrite, 1, EFBIG)},
       HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)},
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
