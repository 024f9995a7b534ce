#include "media_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <limits>
#include <utility>

#include "attribute_copy.h"
#include "backup_record.h"
#include "failure_cause.h"
#include "os_calls.h"
#include "path_walk.h"
#include "store_settings.h"
#include "temporary_file.h"

namespace editor {
namespace {

// Another run may replace the file while we wait for its lock; we follow it a
// few times, then give up.
constexpr int kMaxOpenTries = 8;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

using Deadline = std::chrono::steady_clock::time_point;

// WaitForLock's answer where an exclusive lock needs a descriptor open for
// writing (errno stays EBADF).
constexpr HRESULT kStatusLockNeedsWriter = S_FALSE;

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(time.tv_nsec);
}

FileIdentity IdentityOf(const struct stat& status) {
  return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                      .inode = static_cast<std::uint64_t>(status.st_ino),
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .mtime_ns = Nanoseconds(status.st_mtim),
                      .ctime_ns = Nanoseconds(status.st_ctim)};
}

// The file system's preferred block size where it is a power of two from
// 512 bytes to 64 KiB.
std::uint64_t BlockSizeOf(const struct stat& status) {
  const auto size = static_cast<std::uint64_t>(status.st_blksize);
  const bool sensible = size >= 512 && size <= 64 * 1024 && std::has_single_bit(size);
  return sensible ? size : MediaFile::kFallbackBlockSize;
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

// Whether `name` in `folder_fd` names the file whose status is `file`:
// S_FALSE when it names another or nothing.
HRESULT NamesFile(int folder_fd, const std::string& name, const struct stat& file,
                  Operation operation) {
  struct stat named {};
  if (os::Active().fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return S_FALSE;
    return LastError(operation);
  }
  return SameInode(named, file) ? S_OK : S_FALSE;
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

// Both staleness checks: the file's identity, then its first bytes.
HRESULT CheckIdentityAndStartUnchanged(int fd, int folder_fd, const std::string& name,
                                       const FileIdentity& identity,
                                       std::span<const std::uint8_t> expected,
                                       struct stat* current) {
  if (HRESULT hr = CheckIdentityUnchanged(fd, folder_fd, name, identity, current); FAILED(hr)) {
    return hr;
  }
  return CheckStartUnchanged(fd, expected);
}

// Refuses to change a file or a folder that is append-only or immutable
// (`chattr +a`, `+i`): neither its bytes nor, for a folder, its names may
// change. A file system without inode flags has none to forbid it.
// `cause`: what the refusal records.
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

// The status of the file (open as `fd`) refused for writing with `error`:
// what refused it recorded, an immutable or append-only file among them.
HRESULT WriteRefusal(int error, int fd) {
  if (error != EACCES && error != EPERM) return StatusFromErrno(error, Operation::kWrite);
  if (HRESULT hr = CheckTakesChanges(fd, runtime::FailureCause::kFileUnchangeable); FAILED(hr)) {
    return hr;
  }
  return Refused(kStatusReadOnly, runtime::FailureCause::kFileNotWritable);
}

// Flushes the names of the folder open as `folder_fd`: itself where it is
// open for reading (`readable`), else through a descriptor that reads it,
// or, where the user may not read it (a drop box), the whole file system
// that holds `file_fd`.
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

// Makes the file open for writing as `fd` hold the `size` bytes of the
// backup `backup_fd` again, with what the writes clear of it (`cleared`),
// and flushes it.
HRESULT PutBackBytes(int backup_fd, int fd, std::uint64_t size, const ClearedByWrite& cleared) {
  const os::Calls& sys = os::Active();
  // Emptied first, as the copy keeps the backup's holes.
  if (RetryOnInterrupt([&] { return sys.ftruncate(fd, 0); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = CopyRange(backup_fd, 0, fd, 0, size, runtime::ActiveStoreSettings().copy_progress);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = PutBack(cleared, fd); FAILED(hr)) return hr;
  return RetryOnInterrupt([&] { return sys.fsync(fd); }) == 0 ? S_OK
                                                               : LastError(Operation::kWrite);
}

}  // namespace

MediaFile::MediaFile(Descriptor folder, std::string name, Descriptor fd, FileIdentity identity,
                     std::uint64_t block_size, std::uint64_t link_count)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      fd_(std::move(fd)),
      read_size_(identity.size),
      identity_(identity),
      block_size_(block_size),
      link_count_(link_count) {}

MediaFile::~MediaFile() = default;

HRESULT MediaFile::Close() {
  HRESULT hr = S_OK;
  if (write_fd_.is_open()) hr = write_fd_.Close();
  if (fd_.is_open()) {
    const HRESULT closed = fd_.Close();
    if (SUCCEEDED(hr)) hr = closed;
  }
  folder_.reset(-1);
  return written_ ? hr : S_OK;
}

std::uint64_t MediaFile::size() const { return read_size_; }

std::uint64_t MediaFile::block_size() const { return block_size_; }

std::uint64_t MediaFile::link_count() const { return link_count_; }

HRESULT MediaFile::Open(const std::string& path, std::unique_ptr<MediaFile>* file) {
  if (file == nullptr) return E_POINTER;
  file->reset();
  runtime::LastFailureCause() = runtime::FailureCause::kNone;
  if (path.find('\0') != std::string::npos) return kStatusBadName;
  const os::Calls& sys = os::Active();
  // One wait for the lock, however often the file is replaced meanwhile;
  // none where the caller may not wait.
  const runtime::OpenLock lock = runtime::ActiveStoreSettings().open_lock;
  const Deadline deadline =
      os::ActiveLimits().now() + (lock == runtime::OpenLock::kExclusiveIfFree
                                      ? std::chrono::milliseconds(0)
                                      : os::ActiveLimits().lock_wait);

  for (int attempt = 0; attempt < kMaxOpenTries; ++attempt) {
    Descriptor folder;
    std::string name;
    Descriptor descriptor;
    if (HRESULT hr = OpenInFolder(path, &folder, &name, &descriptor); FAILED(hr)) return hr;
    const int fd = descriptor.get();
    struct stat status {};
    if (HRESULT hr = LockRegularFile(fd, lock, deadline, &status); FAILED(hr)) return hr;

    // While we waited for the lock, another run may have put a new file at
    // the name: then read that one.
    const HRESULT named = NamesFile(folder.get(), name, status, Operation::kOpen);
    if (FAILED(named)) return named;
    if (named != S_OK) continue;
    // Size and times as they are now that no writer of ours can change them.
    if (sys.fstat(fd, &status) != 0) return LastError(Operation::kOpen);

    // A rewrite killed midway left the file half written and its backup
    // beside it: that is what the file is until the next write puts it back.
    Descriptor backup;
    BackupVerdict verdict{};
    const HRESULT found = FindBackup(folder.get(), name, fd, status, &backup, &verdict);
    if (FAILED(found)) return found;
    struct stat backup_status {};
    if (backup.is_open() && sys.fstat(backup.get(), &backup_status) != 0) {
      return LastError(Operation::kOpen);
    }
    file->reset(new MediaFile(std::move(folder), std::move(name), std::move(descriptor),
                              IdentityOf(status), BlockSizeOf(status),
                              static_cast<std::uint64_t>(status.st_nlink)));
    if (found == S_OK) (*file)->backup_verdict_ = verdict;
    if (backup.is_open()) (*file)->backup_.reset(backup.release());
    if (verdict == BackupVerdict::kPutBack && found == S_OK) {
      (*file)->read_size_ = static_cast<std::uint64_t>(backup_status.st_size);
    }
    return S_OK;
  }
  return kStatusChanged;
}

HRESULT MediaFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (!fd_.is_open()) return E_UNEXPECTED;
  if (offset > read_size_ || buffer.size() > read_size_ - offset) return kStatusShortRead;
  const bool from_backup = backup_verdict_ == BackupVerdict::kPutBack && backup_.is_open();
  return ReadAll(from_backup ? backup_.get() : fd_.get(), buffer, offset);
}

// Every write starts here: with the exclusive lock, and what a killed run
// left beside the file removed. The staleness checks come last, after all
// else that prepares the write.
HRESULT MediaFile::PrepareToWrite() {
  if (!identity_known_) return kStatusChanged;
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
  if (FAILED(hr)) return hr;
  if (backup_verdict_) {
    switch (*backup_verdict_) {
      case BackupVerdict::kForeign:
        return Refused(kStatusTemporaryNameTaken, runtime::FailureCause::kNotTheFilesBackup);
      case BackupVerdict::kChangedSince:
        return Refused(kStatusChanged, runtime::FailureCause::kChangedSinceBackup);
      case BackupVerdict::kPutBack:
        hr = RestoreFromBackup();
        break;
      case BackupVerdict::kFinished:
        hr = RemoveFinishedBackup();
        break;
    }
    if (FAILED(hr)) return hr;
  }
  // We hold the file's exclusive lock, so no other run is using its
  // temporary file.
  RemoveLeftoverTemporaryFile(folder_.get(), name_);
  return S_OK;
}

// Puts back the bytes of the backup that a killed rewrite left, in place:
// the file keeps its inode and every name of it. What was read at Open came
// from the backup, so the edit goes on from the bytes put back.
HRESULT MediaFile::RestoreFromBackup() {
  const os::Calls& sys = os::Active();
  const std::string backup_name = BackupNameOf(name_, identity_.inode);
  if (HRESULT hr = CheckBackupUnchanged(backup_name); FAILED(hr)) return hr;
  struct stat current {};
  if (sys.fstat(fd_.get(), &current) != 0) return LastError(Operation::kWrite);
  runtime::LastFailureCause() = runtime::FailureCause::kBackupNotRestored;
  if (HRESULT hr = OpenForWriting(); FAILED(hr)) return hr;
  ClearedByWrite cleared;
  if (HRESULT hr = PlanPuttingBack(current, fd_.get(), &cleared); FAILED(hr)) return hr;
  const int fd = write_fd_.get();
  written_ = true;
  if (HRESULT hr = PutBackBytes(backup_.get(), fd, read_size_, cleared); FAILED(hr)) return hr;
  // The file holds the backup's bytes again: without the backup now, or
  // with it after a crash, it is the same file.
  if (sys.unlinkat(folder_.get(), backup_name.c_str(), 0) != 0) return LastError(Operation::kWrite);
  if (HRESULT hr = SyncFolder(folder_.get(), false, fd); FAILED(hr)) return hr;
  runtime::LastFailureCause() = runtime::FailureCause::kNone;
  backup_.reset(-1);
  backup_verdict_.reset();
  if (sys.fstat(fd, &current) != 0) return LastError(Operation::kWrite);
  identity_ = IdentityOf(current);
  return S_OK;
}

// Removes the backup of a rewrite that made its last write: the file is
// the rewritten one, as it was read, and keeps every byte. Flushed first,
// as the rewrite may have been stopped before it flushed the file.
HRESULT MediaFile::RemoveFinishedBackup() {
  const os::Calls& sys = os::Active();
  const std::string backup_name = BackupNameOf(name_, identity_.inode);
  if (HRESULT hr = CheckBackupUnchanged(backup_name); FAILED(hr)) return hr;
  if (RetryOnInterrupt([&] { return sys.fsync(fd_.get()); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (sys.unlinkat(folder_.get(), backup_name.c_str(), 0) != 0) return LastError(Operation::kWrite);
  backup_.reset(-1);
  backup_verdict_.reset();
  // Flushed before the file changes: a crash that brought the backup back
  // after this run's write would find the file changed since.
  return SyncFolder(folder_.get(), false, fd_.get());
}

HRESULT MediaFile::CheckBackupUnchanged(const std::string& backup_name) const {
  const os::Calls& sys = os::Active();
  struct stat current {};
  struct stat backup {};
  if (sys.fstat(fd_.get(), &current) != 0 || sys.fstat(backup_.get(), &backup) != 0) {
    return LastError(Operation::kWrite);
  }
  if (IdentityOf(current) != identity_) return kStatusChanged;
  const HRESULT named = NamesFile(folder_.get(), backup_name, backup, Operation::kWrite);
  return named == S_OK || FAILED(named) ? named : kStatusChanged;
}

// Opens the file for writing, by its name in its folder, and makes sure it
// is the file we read.
HRESULT MediaFile::OpenForWriting() {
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

HRESULT MediaFile::WriteInPlace(std::span<const std::uint8_t> bytes,
                                std::span<const std::uint8_t> old_header, std::uint64_t offset) {
  if (!fd_.is_open()) return E_UNEXPECTED;
  if (old_header.size() > read_size_ || offset > old_header.size() ||
      bytes.size() > old_header.size() - offset) {
    return E_INVALIDARG;
  }
  const os::Calls& sys = os::Active();
  if (HRESULT hr = PrepareToWrite(); FAILED(hr)) return hr;
  if (HRESULT hr = OpenForWriting(); FAILED(hr)) return hr;
  // What the write clears of the file, put back after it, as a replacement
  // carries it; a run that could not is refused before it writes.
  ClearedByWrite cleared;
  struct stat current {};
  if (sys.fstat(fd_.get(), &current) != 0) return LastError(Operation::kWrite);
  if (HRESULT hr = PlanPuttingBack(current, fd_.get(), &cleared); FAILED(hr)) return hr;
  // A program that ignores our lock may have changed the file since it was
  // read: the last step before the write.
  if (HRESULT hr = CheckIdentityAndStartUnchanged(fd_.get(), folder_.get(), name_, identity_,
                                                  old_header, &current);
      FAILED(hr)) {
    return hr;
  }

  const int fd = write_fd_.get();
  written_ = true;
  HRESULT hr = WriteAll(fd, bytes, offset);
  const bool written_whole = SUCCEEDED(hr);
  if (SUCCEEDED(hr)) hr = PutBack(cleared, fd);
  // A batch may flush its writes together (one page each: a crash leaves
  // each file old or new either way).
  const runtime::DeferredSync& defer = runtime::ActiveStoreSettings().defer_in_place_sync;
  const bool deferred = SUCCEEDED(hr) && defer && defer(fd);
  if (SUCCEEDED(hr) && !deferred && RetryOnInterrupt([&] { return sys.fdatasync(fd); }) != 0) {
    hr = LastError(Operation::kWrite);
  }
  if (FAILED(hr)) {
    // The restore changes the time; only a fresh look allows another write.
    identity_known_ = false;
    // A write that failed halfway would leave a damaged header: the old
    // bytes, just checked to be the file's, go back.
    if (SUCCEEDED(WriteAll(fd, old_header.subspan(static_cast<std::size_t>(offset), bytes.size()),
                           offset))) {
      RetryOnInterrupt([&] { return sys.fdatasync(fd); });
      return hr;
    }
    // They could not: a header written whole stays, and every reader sees
    // the new title, which may not be on disk.
    return written_whole ? Refused(kStatusWriteNotDurable, runtime::FailureCause::kNone) : hr;
  }

  // Our own write changed the times: remember them so a later write is allowed.
  if (sys.fstat(fd, &current) == 0) {
    identity_ = IdentityOf(current);
  } else {
    identity_known_ = false;
  }
  return S_OK;
}

HRESULT MediaFile::Replace(std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> old_header) {
  const std::uint64_t old_header_size = old_header.size();
  if (!fd_.is_open()) return E_UNEXPECTED;
  if (old_header_size > read_size_) return E_INVALIDARG;
  if (header.size() > kMaxOffset - (read_size_ - old_header_size)) return E_INVALIDARG;
  const os::Calls& sys = os::Active();
  if (HRESULT hr = PrepareToWrite(); FAILED(hr)) return hr;
  // Checked first too: a stale file is not worth copying.
  struct stat current {};
  if (HRESULT hr = CheckIdentityAndStartUnchanged(fd_.get(), folder_.get(), name_, identity_,
                                                  old_header, &current);
      FAILED(hr)) {
    return hr;
  }
  // The file is not opened for writing (its bytes stay as they are), but
  // it is replaced only where it could be written.
  if (sys.faccessat(folder_.get(), name_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return WriteRefusal(errno, fd_.get());
  }
  if (HRESULT hr = CheckTakesChanges(fd_.get(), runtime::FailureCause::kFileUnchangeable);
      FAILED(hr)) {
    return hr;
  }
  // Replacing would cut the other names off the edited file: done only
  // where asked (split, or links kept by a rewrite in place).
  const runtime::HardLinks hard_links = runtime::ActiveStoreSettings().hard_links;
  const bool linked = current.st_nlink > 1;
  if (linked && hard_links == runtime::HardLinks::kRefuse) {
    return Refused(kStatusHardLinks, runtime::FailureCause::kHardLinks);
  }

  // The folder again, readable for syncing: through the descriptor we hold,
  // never by its path.
  Descriptor folder(RetryOnInterrupt([&] {
    return sys.openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }));
  // A folder the user may write but not read (a drop box, 1733) is named
  // through the descriptor we hold; its inode flags cannot be read there,
  // so an append-only one is found out only by the refused rename.
  const bool folder_readable = folder.is_open();
  if (!folder_readable && errno != EACCES) return LastError(Operation::kWrite);
  // A folder whose names cannot be removed or replaced would keep the new
  // file beside the old one: refused before it gets a name there.
  if (folder_readable) {
    if (HRESULT hr = CheckTakesChanges(folder.get(), runtime::FailureCause::kFolderUnchangeable);
        FAILED(hr)) {
      return hr;
    }
  }

  const int folder_fd = folder_readable ? folder.get() : folder_.get();
  if (linked && hard_links == runtime::HardLinks::kKeep) {
    return RewriteKeepingLinks(header, old_header, current, folder_fd, folder_readable);
  }
  TemporaryFile temporary(folder_fd, name_, folder_readable);
  if (HRESULT hr = temporary.Create(current, fd_.get()); FAILED(hr)) return hr;
  if (HRESULT hr = WriteNewFile(temporary.fd(), header, old_header_size, current); FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = temporary.Name(); FAILED(hr)) return hr;
  // A program that ignores our lock may have written to the file since it
  // was read, or put another file at its name: its bytes would be lost by
  // the rename. The last step before it.
  if (HRESULT hr = CheckIdentityAndStartUnchanged(fd_.get(), folder_.get(), name_, identity_,
                                                  old_header, &current);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = temporary.RenameOverOriginal(); FAILED(hr)) return hr;

  // The rename is durable: RenameOverOriginal synced the folder.
  GoOnWith(Descriptor(temporary.release()));
  return folder.Close();
}

// Writes the new file: `header`, then this file's bytes after its old header
// (`old_header_size` bytes), given what writes clear of this file's attributes
// (`original`: its status) and made durable.
HRESULT MediaFile::WriteNewFile(int to_fd, std::span<const std::uint8_t> header,
                                std::uint64_t old_header_size,
                                const struct stat& original) const {
  const os::Calls& sys = os::Active();
  const std::uint64_t tail = identity_.size - old_header_size;
  // When the header grew by whole blocks, the copy starts at the block that
  // holds the old header's end, so both offsets are block-aligned and a file
  // system with shared extents can clone the media instead of copying it.
  // The header, written afterwards, covers the bytes copied before the media.
  const std::uint64_t lead =
      header.size() >= old_header_size && (header.size() - old_header_size) % block_size_ == 0
          ? old_header_size % block_size_
          : 0;
  if (HRESULT hr = CopyRange(fd_.get(), old_header_size - lead, to_fd, header.size() - lead,
                             tail + lead, runtime::ActiveStoreSettings().copy_progress);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = WriteAll(to_fd, header, 0); FAILED(hr)) return hr;
  if (HRESULT hr = CopyWhatWritesClear(original, fd_.get(), to_fd); FAILED(hr)) return hr;
  if (RetryOnInterrupt([&] { return sys.fsync(to_fd); }) != 0) {
    return LastError(Operation::kWrite);
  }
  return S_OK;
}

HRESULT MediaFile::RewriteKeepingLinks(std::span<const std::uint8_t> header,
                                       std::span<const std::uint8_t> old_header,
                                       const struct stat& current, int folder_fd,
                                       bool folder_readable) {
  const os::Calls& sys = os::Active();
  const auto& progress = runtime::ActiveStoreSettings().copy_progress;
  if (HRESULT hr = OpenForWriting(); FAILED(hr)) return hr;
  ClearedByWrite cleared;
  if (HRESULT hr = PlanPuttingBack(current, fd_.get(), &cleared); FAILED(hr)) return hr;
  // What sits at the backup name is not ours (PrepareToWrite put ours
  // back): the rename would lose it.
  const std::string backup_name = BackupNameOf(name_, identity_.inode);
  struct stat taken {};
  if (sys.fstatat(folder_.get(), backup_name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    runtime::LastFailureCause() = runtime::FailureCause::kFileAtBackupName;
    return kStatusTemporaryNameTaken;
  }
  if (errno != ENOENT) return LastError(Operation::kWrite);
  // The backup's record binds it to this very inode, as no new file that
  // gets its number once it is gone can be; where the file system keeps
  // nothing that tells them apart, no backup could be trusted.
  BackupRecord record;
  if (HRESULT hr = BindingOf(fd_.get(), current, &record.binding); FAILED(hr)) return hr;
  if (!record.binding.Distinct()) {
    return Refused(kStatusHardLinks, runtime::FailureCause::kBackupNotBindable);
  }
  record.before = StateOf(current);
  const std::string started = FormatBackupRecord(record);

  // The backup, complete and on disk before the file changes: made as a new
  // file is (unnamed, or at the temporary name that the next run removes)
  // and given the backup name only once flushed, so that name never holds
  // part of one. Marked with its record before it holds data; a backup
  // without one could not be told from the user's file, so the rewrite is
  // refused where the file system keeps no extended attributes.
  TemporaryFile backup(folder_fd, name_, folder_readable, backup_name);
  if (HRESULT hr = backup.Create(current, fd_.get()); FAILED(hr)) return hr;
  if (sys.fsetxattr(backup.fd(), kBackupMark, started.data(), started.size(), 0) != 0) {
    if (errno == ENOTSUP) {
      return Refused(kStatusHardLinks, runtime::FailureCause::kBackupNotBindable);
    }
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = CopyRange(fd_.get(), 0, backup.fd(), 0, identity_.size, progress); FAILED(hr)) {
    return hr;
  }
  if (RetryOnInterrupt([&] { return sys.fsync(backup.fd()); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = backup.Name(); FAILED(hr)) return hr;
  // A program that ignores our lock may have written to the file since it
  // was read: the last step before the backup is relied on.
  struct stat now {};
  if (HRESULT hr = CheckIdentityAndStartUnchanged(fd_.get(), folder_.get(), name_, identity_,
                                                  old_header, &now);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = backup.RenameOverOriginal(); FAILED(hr)) {
    // Not known to be on disk: not relied on, and not left to be put back.
    if (hr == kStatusRenameNotDurable) {
      sys.unlinkat(folder_.get(), backup_name.c_str(), 0);
      return NS_E_FILE_WRITE;
    }
    return hr;
  }

  const int fd = write_fd_.get();
  const std::uint64_t old_size = identity_.size;
  written_ = true;
  identity_known_ = false;  // until the file's new times are known
  // The record says how far the rewrite got, with the size and times the
  // file has then, so that a run finding the backup (this one killed
  // before it is removed) keeps the rewritten file, unless another program
  // changed it since: once the last write is made (for as long as the
  // system does not restart, the file holds it), and once it is flushed.
  // Where the record cannot say so, the backup is put back.
  bool marked = false;
  const auto mark = [&](std::optional<FileState>* stage) {
    struct stat left {};
    if (sys.fstat(fd, &left) != 0) return;
    *stage = StateOf(left);
    const std::string text = FormatBackupRecord(record);
    marked = sys.fsetxattr(backup.fd(), kBackupMark, text.data(), text.size(), 0) == 0 || marked;
  };
  HRESULT hr = MoveMedia(backup.fd(), fd, old_header.size(), header.size());
  if (SUCCEEDED(hr)) hr = WriteAll(fd, header, 0);
  if (SUCCEEDED(hr)) hr = PutBack(cleared, fd);
  if (SUCCEEDED(hr)) {
    record.written_boot = CurrentBoot();
    if (!record.written_boot.empty()) mark(&record.written);
  }
  if (SUCCEEDED(hr) && RetryOnInterrupt([&] { return sys.fsync(fd); }) != 0) {
    hr = LastError(Operation::kWrite);
  }
  if (SUCCEEDED(hr)) mark(&record.finished);
  if (SUCCEEDED(hr) && sys.unlinkat(folder_.get(), backup_name.c_str(), 0) != 0) {
    hr = LastError(Operation::kWrite);
  }
  if (FAILED(hr)) {
    // The file goes back to the backup's bytes: no longer as it was left.
    if (marked) sys.fsetxattr(backup.fd(), kBackupMark, started.data(), started.size(), 0);
    if (FAILED(PutBackBytes(backup.fd(), fd, old_size, cleared))) {
      runtime::LastFailureCause() = runtime::FailureCause::kBackupKept;
      return hr;
    }
    // Put back: the backup is the same file now, so one that stays is harmless.
    if (sys.unlinkat(folder_.get(), backup_name.c_str(), 0) == 0) {
      SyncFolder(folder_fd, folder_readable, fd);
    }
    return hr;
  }
  // Until the removal is on disk, a crash may bring the backup back, and
  // the next run the old file.
  if (FAILED(SyncFolder(folder_fd, folder_readable, fd))) return kStatusRenameNotDurable;
  struct stat rewritten {};
  if (sys.fstat(fd, &rewritten) == 0) {
    identity_ = IdentityOf(rewritten);
    read_size_ = identity_.size;
    identity_known_ = true;
  }
  return S_OK;
}

// Moves the media (the bytes after the old header, as the backup holds them)
// to their place after the new header in the file open for writing as `fd`.
HRESULT MediaFile::MoveMedia(int backup_fd, int fd, std::uint64_t old_header_size,
                             std::uint64_t new_header_size) const {
  const os::Calls& sys = os::Active();
  // Grown by whole blocks: where the file system can insert them (ext4,
  // XFS), the media moves without a byte copied. They go in at the block
  // that holds the old header's end, which the new header covers.
  const std::uint64_t growth = new_header_size - old_header_size;
  if (new_header_size > old_header_size && growth % block_size_ == 0) {
    // Inserted blocks grow the file with no write past its end, which is
    // where the system holds a write to the file size limit: held to it here.
    const std::optional<std::uint64_t> limit = sys.file_size_limit();
    if (limit && identity_.size + growth > *limit) return kStatusFileTooLarge;
    const std::uint64_t at = old_header_size - old_header_size % block_size_;
    if (RetryOnInterrupt([&] {
          return sys.fallocate(fd, FALLOC_FL_INSERT_RANGE, static_cast<off_t>(at),
                               static_cast<off_t>(growth));
        }) == 0) {
      return S_OK;
    }
    if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) {
      return LastError(Operation::kWrite);
    }
  }
  // Otherwise copied from the backup, after the file is emptied (the copy
  // keeps holes as holes, so the range must hold nothing yet).
  if (RetryOnInterrupt([&] { return sys.ftruncate(fd, 0); }) != 0) {
    return LastError(Operation::kWrite);
  }
  return CopyRange(backup_fd, old_header_size, fd, new_header_size,
                   identity_.size - old_header_size, runtime::ActiveStoreSettings().copy_progress);
}

// The new file is in place: from now on this object edits it. Its times are
// taken after the rename, which changed them.
void MediaFile::GoOnWith(Descriptor new_file) {
  written_ = true;
  write_fd_.reset(-1);
  fd_.reset(new_file.release());
  struct stat status {};
  if (os::Active().fstat(fd_.get(), &status) == 0) {
    identity_ = IdentityOf(status);
    read_size_ = identity_.size;
    block_size_ = BlockSizeOf(status);
  } else {
    identity_known_ = false;
  }
}

}  // namespace editor
