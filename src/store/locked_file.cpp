#include "locked_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "os_calls.h"
#include "path_walk.h"

namespace editor {
namespace {

// Another run may replace the file while we wait for its lock; we follow it a
// few times, then give up.
constexpr int kMaxOpenTries = 8;

using Deadline = std::chrono::steady_clock::time_point;

// WaitForLock's answer where an exclusive lock needs a descriptor open for
// writing (errno stays EBADF).
constexpr HRESULT kStatusLockNeedsWriter = S_FALSE;

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(time.tv_nsec);
}

// The file system's preferred block size where it is a power of two from
// 512 bytes to 64 KiB.
std::uint64_t BlockSizeOf(const struct stat& status) {
  const auto size = static_cast<std::uint64_t>(status.st_blksize);
  const bool sensible = size >= 512 && size <= 64 * 1024 && std::has_single_bit(size);
  return sensible ? size : LockedFile::kFallbackBlockSize;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the file's lock (`operation`: LOCK_SH or LOCK_EX), waiting for a
// holder of a conflicting one to let go until `deadline`. Polls rather than
// blocks: a blocking wait cannot be bounded, and a run that was stopped
// holds its lock forever. A shared lock that cannot be made exclusive at
// once is let go of meanwhile (flock converts a lock in two steps), so two
// runs turning their shared locks exclusive at once cannot wait for each
// other; the second to get it finds the file changed.
HRESULT WaitForLock(int fd, int operation, Deadline deadline) {
  using namespace std::chrono_literals;
  const os::Calls& sys = os::Active();
  const os::Limits& limits = os::ActiveLimits();
  // Short pauses first, as another run holds the lock for milliseconds.
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    if (RetryOnInterrupt([&] { return sys.flock(fd, operation | LOCK_NB); }) == 0) return S_OK;
    if (errno == EBADF && operation == LOCK_EX) return kStatusLockNeedsWriter;
    if (errno != EWOULDBLOCK) return LastError(Operation::kOpen);
    const auto now = limits.now();
    if (now >= deadline) return kStatusLocked;
    limits.pause(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::milliseconds>(pause * 2, 100ms);
  }
}

// Takes the lock a file is opened under (`lock`), waiting until `deadline`.
// Where flock is made of byte-range locks (NFS, CIFS), an exclusive lock
// needs a descriptor open for writing, which a reader has not: the shared
// lock then, made exclusive by a write as a reader's is.
HRESULT LockAtOpen(int fd, runtime::OpenLock lock, Deadline deadline) {
  if (lock == runtime::OpenLock::kShared) return WaitForLock(fd, LOCK_SH, deadline);
  const HRESULT hr = WaitForLock(fd, LOCK_EX, deadline);
  return hr == kStatusLockNeedsWriter ? WaitForLock(fd, LOCK_SH, deadline) : hr;
}

// Accepts only a regular file, makes its reads blocking again and waits for
// its lock (`lock`) until `deadline`. `status` receives the file's status
// from before the wait.
HRESULT LockRegularFile(int fd, runtime::OpenLock lock, Deadline deadline, struct stat* status) {
  const os::Calls& sys = os::Active();
  if (sys.fstat(fd, status) != 0) return LastError(Operation::kOpen);
  if (S_ISDIR(status->st_mode)) return Refused(kStatusDirectory, runtime::FailureCause::kFolder);
  if (!S_ISREG(status->st_mode)) return kStatusNotRegular;
  const int flags = sys.get_status_flags(fd);
  if (flags < 0 || sys.set_status_flags(fd, flags & ~O_NONBLOCK) != 0) {
    return LastError(Operation::kOpen);
  }
  return LockAtOpen(fd, lock, deadline);
}

// Refuses a write when the file changed on disk since we last looked, or its
// name in its folder now names another file. `current` receives the file's
// status.
HRESULT CheckIdentityUnchanged(int fd, int folder_fd, const std::string& name,
                               const FileIdentity& identity, struct stat* current) {
  if (os::Active().fstat(fd, current) != 0) return LastError(Operation::kWrite);
  if (IdentityOf(*current) != identity) return kStatusChanged;
  const HRESULT named = NamesFile(folder_fd, name, *current, Operation::kWrite);
  if (FAILED(named)) return named;
  return named == S_OK ? S_OK : kStatusChanged;
}

// Refuses a write when the file no longer starts with `expected`, the bytes
// the edit was made from: another program may have changed them within one
// tick of a coarse clock, leaving size and time as they were. Compares in
// pieces, so a large header is not held twice.
HRESULT CheckStartUnchanged(int fd, std::span<const std::uint8_t> expected) {
  constexpr std::size_t kPieceSize = 64 * 1024;
  const auto piece =
      std::make_unique_for_overwrite<std::uint8_t[]>(std::min(kPieceSize, expected.size()));
  for (std::size_t at = 0; at < expected.size(); at += kPieceSize) {
    const auto part = expected.subspan(at, std::min(kPieceSize, expected.size() - at));
    const std::span<std::uint8_t> current(piece.get(), part.size());
    if (HRESULT hr = ReadAll(fd, current, at); FAILED(hr)) return hr;
    if (!std::equal(part.begin(), part.end(), current.begin())) return kStatusChanged;
  }
  return S_OK;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& status) {
  return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                      .inode = static_cast<std::uint64_t>(status.st_ino),
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .mtime_ns = Nanoseconds(status.st_mtim),
                      .ctime_ns = Nanoseconds(status.st_ctim)};
}

HRESULT NamesFile(int folder_fd, const std::string& name, const struct stat& file,
                  Operation operation) {
  struct stat named {};
  if (os::Active().fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return S_FALSE;
    return LastError(operation);
  }
  return SameInode(named, file) ? S_OK : S_FALSE;
}

HRESULT CheckTakesChanges(int fd, runtime::FailureCause cause) {
  int flags = 0;
  if (os::Active().get_inode_flags(fd, &flags) != 0) {
    if (KeepsNoInodeFlags(errno)) return S_OK;
    return LastError(Operation::kWrite);
  }
  if ((flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    runtime::LastFailureCause() = cause;
    return E_ACCESSDENIED;
  }
  return S_OK;
}

HRESULT WriteRefusal(int error, int fd) {
  if (error != EACCES && error != EPERM) return StatusFromErrno(error, Operation::kWrite);
  if (HRESULT hr = CheckTakesChanges(fd, runtime::FailureCause::kFileUnchangeable); FAILED(hr)) {
    return hr;
  }
  return Refused(kStatusReadOnly, runtime::FailureCause::kFileNotWritable);
}

HRESULT SyncFolder(int folder_fd, bool readable, int file_fd) {
  const os::Calls& sys = os::Active();
  if (readable) {
    return RetryOnInterrupt([&] { return sys.fsync(folder_fd); }) == 0
               ? S_OK
               : LastError(Operation::kWrite);
  }
  const Descriptor folder(RetryOnInterrupt(
      [&] { return sys.openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
  if (!folder.is_open() && errno != EACCES) return LastError(Operation::kWrite);
  const int synced = folder.is_open() ? RetryOnInterrupt([&] { return sys.fsync(folder.get()); })
                                      : sys.syncfs(file_fd);
  return synced == 0 ? S_OK : LastError(Operation::kWrite);
}

LockedFile::LockedFile(Descriptor folder, std::string name, Descriptor fd,
                       const struct stat& status)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      fd_(std::move(fd)),
      identity_(IdentityOf(status)),
      block_size_(BlockSizeOf(status)),
      link_count_(static_cast<std::uint64_t>(status.st_nlink)) {}

HRESULT LockedFile::Open(const std::string& path, runtime::OpenLock lock,
                         std::optional<LockedFile>* file, struct stat* status) {
  if (path.find('\0') != std::string::npos) return kStatusBadName;
  const os::Calls& sys = os::Active();
  // One wait for the lock, however often the file is replaced meanwhile;
  // none where the caller may not wait.
  const Deadline deadline = os::ActiveLimits().now() + (lock == runtime::OpenLock::kExclusiveIfFree
                                                            ? std::chrono::milliseconds(0)
                                                            : os::ActiveLimits().lock_wait);

  for (int attempt = 0; attempt < kMaxOpenTries; ++attempt) {
    Descriptor folder;
    std::string name;
    Descriptor descriptor;
    if (HRESULT hr = OpenInFolder(path, &folder, &name, &descriptor); FAILED(hr)) return hr;
    const int fd = descriptor.get();
    if (HRESULT hr = LockRegularFile(fd, lock, deadline, status); FAILED(hr)) return hr;

    // While we waited for the lock, another run may have put a new file at
    // the name: then read that one.
    const HRESULT named = NamesFile(folder.get(), name, *status, Operation::kOpen);
    if (FAILED(named)) return named;
    if (named != S_OK) continue;
    // Size and times as they are now that no writer of ours can change them.
    if (sys.fstat(fd, status) != 0) return LastError(Operation::kOpen);
    file->emplace(LockedFile(std::move(folder), std::move(name), std::move(descriptor), *status));
    return S_OK;
  }
  return kStatusChanged;
}

HRESULT LockedFile::LockExclusively() {
  const Deadline deadline = os::ActiveLimits().now() + os::ActiveLimits().lock_wait;
  HRESULT hr = WaitForLock(fd_.get(), LOCK_EX, deadline);
  if (hr == kStatusLockNeedsWriter) {
    // Where flock is made of byte-range locks (NFS, CIFS), an exclusive one
    // needs a descriptor open for writing; the process's shared lock turns
    // into it.
    if (hr = OpenForWriting(); FAILED(hr)) return hr;
    hr = WaitForLock(write_fd_.get(), LOCK_EX, deadline);
  }
  if (hr == kStatusLockNeedsWriter) return StatusFromErrno(EBADF, Operation::kOpen);
  return hr;
}

HRESULT LockedFile::OpenForWriting() {
  if (write_fd_.is_open()) return S_OK;
  const os::Calls& sys = os::Active();
  // Non-blocking, as at Open: whatever else sits at the name is not waited on.
  Descriptor writer(RetryOnInterrupt([&] {
    return sys.openat(folder_.get(), name_.c_str(),
                      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  }));
  if (!writer.is_open()) {
    if (errno == ENOENT || errno == ELOOP) return kStatusChanged;
    return WriteRefusal(errno, fd_.get());
  }
  struct stat opened {};
  if (sys.fstat(writer.get(), &opened) != 0) return LastError(Operation::kWrite);
  if (static_cast<std::uint64_t>(opened.st_dev) != identity_.device ||
      static_cast<std::uint64_t>(opened.st_ino) != identity_.inode) {
    return kStatusChanged;
  }
  write_fd_.reset(writer.release());
  return S_OK;
}

HRESULT LockedFile::CheckUnchanged(std::span<const std::uint8_t> expected,
                                   struct stat* current) const {
  if (HRESULT hr = CheckIdentityUnchanged(fd_.get(), folder_.get(), name_, identity_, current);
      FAILED(hr)) {
    return hr;
  }
  return CheckStartUnchanged(fd_.get(), expected);
}

void LockedFile::Remember(const struct stat& status) {
  identity_ = IdentityOf(status);
  identity_known_ = true;
}

void LockedFile::RememberAfterWrite(int fd) {
  struct stat status {};
  if (os::Active().fstat(fd, &status) == 0) {
    Remember(status);
  } else {
    identity_known_ = false;
  }
}

// Its times are taken after the rename, which changed them.
void LockedFile::GoOnWith(Descriptor new_file) {
  written_ = true;
  write_fd_.reset(-1);
  fd_.reset(new_file.release());
  struct stat status {};
  if (os::Active().fstat(fd_.get(), &status) == 0) {
    identity_ = IdentityOf(status);
    block_size_ = BlockSizeOf(status);
  } else {
    identity_known_ = false;
  }
}

HRESULT LockedFile::Close() {
  HRESULT hr = S_OK;
  if (write_fd_.is_open()) hr = write_fd_.Close();
  if (fd_.is_open()) {
    const HRESULT closed = fd_.Close();
    if (SUCCEEDED(hr)) hr = closed;
  }
  folder_.reset(-1);
  return written_ ? hr : S_OK;
}

}  // namespace editor
