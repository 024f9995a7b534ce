#include "link_keeping_rewrite.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <string>

#include "attribute_copy.h"
#include "failure_cause.h"
#include "os_calls.h"
#include "store_settings.h"
#include "temporary_file.h"

namespace editor {
namespace {

// Makes the file open for writing as `fd` hold the `size` bytes of the
// backup `backup_fd` again, with what the writes clear of it (`cleared`),
// and flushes it.
HRESULT PutBackBytes(int backup_fd, int fd, std::uint64_t size, const ClearedByWrite& cleared) {
  const os::Calls& sys = os::Active();
  // Emptied first, as the copy keeps the backup's holes.
  if (RetryOnInterrupt([&] { return sys.ftruncate(fd, 0); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr =
          CopyRange(backup_fd, 0, fd, 0, size, runtime::ActiveStoreSettings().copy_progress);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = PutBack(cleared, fd); FAILED(hr)) return hr;
  return RetryOnInterrupt([&] { return sys.fsync(fd); }) == 0 ? S_OK : LastError(Operation::kWrite);
}

// Moves the media (the bytes after the old header, as the backup holds them)
// to their place after the new header in `file`, open for writing as `fd`.
HRESULT MoveMedia(const LockedFile& file, int backup_fd, int fd, std::uint64_t old_header_size,
                  std::uint64_t new_header_size) {
  const os::Calls& sys = os::Active();
  const std::uint64_t block_size = file.block_size();
  const std::uint64_t old_size = file.identity().size;
  // Grown by whole blocks: where the file system can insert them (ext4,
  // XFS), the media moves without a byte copied. They go in at the block
  // that holds the old header's end, which the new header covers.
  const std::uint64_t growth = new_header_size - old_header_size;
  if (new_header_size > old_header_size && growth % block_size == 0) {
    // Inserted blocks grow the file with no write past its end, which is
    // where the system holds a write to the file size limit: held to it here.
    const std::optional<std::uint64_t> limit = sys.file_size_limit();
    if (limit && old_size + growth > *limit) return kStatusFileTooLarge;
    const std::uint64_t at = old_header_size - old_header_size % block_size;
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
  return CopyRange(backup_fd, old_header_size, fd, new_header_size, old_size - old_header_size,
                   runtime::ActiveStoreSettings().copy_progress);
}

}  // namespace

HRESULT LeftBackup::Find(const LockedFile& file, const struct stat& status, LeftBackup* found) {
  Descriptor backup;
  BackupVerdict verdict{};
  const HRESULT hr = FindBackup(file.folder(), file.name(), file.fd(), status, &backup, &verdict);
  if (FAILED(hr)) return hr;
  struct stat backup_status {};
  if (backup.is_open() && os::Active().fstat(backup.get(), &backup_status) != 0) {
    return LastError(Operation::kOpen);
  }
  if (hr == S_OK) found->verdict_ = verdict;
  if (backup.is_open()) found->fd_.reset(backup.release());
  found->size_ = static_cast<std::uint64_t>(backup_status.st_size);
  return S_OK;
}

HRESULT LeftBackup::Settle(LockedFile& file) {
  if (!verdict_) return S_OK;
  switch (*verdict_) {
    case BackupVerdict::kForeign:
      return Refused(kStatusTemporaryNameTaken, runtime::FailureCause::kNotTheFilesBackup);
    case BackupVerdict::kChangedSince:
      return Refused(kStatusChanged, runtime::FailureCause::kChangedSinceBackup);
    case BackupVerdict::kPutBack:
      return PutBack(file);
    case BackupVerdict::kFinished:
      return RemoveFinished(file);
  }
  return S_OK;
}

// What was read at Open came from the backup, so the edit goes on from the
// bytes put back.
HRESULT LeftBackup::PutBack(LockedFile& file) {
  const os::Calls& sys = os::Active();
  const std::string backup_name = BackupNameOf(file.name(), file.identity().inode);
  if (HRESULT hr = CheckUnchanged(file, backup_name); FAILED(hr)) return hr;
  struct stat current {};
  if (sys.fstat(file.fd(), &current) != 0) return LastError(Operation::kWrite);
  runtime::LastFailureCause() = runtime::FailureCause::kBackupNotRestored;
  if (HRESULT hr = file.OpenForWriting(); FAILED(hr)) return hr;
  ClearedByWrite cleared;
  if (HRESULT hr = PlanPuttingBack(current, file.fd(), &cleared); FAILED(hr)) return hr;
  const int fd = file.write_fd();
  file.MarkWritten();
  if (HRESULT hr = PutBackBytes(fd_.get(), fd, size_, cleared); FAILED(hr)) return hr;
  // The file holds the backup's bytes again: without the backup now, or
  // with it after a crash, it is the same file.
  if (sys.unlinkat(file.folder(), backup_name.c_str(), 0) != 0) {
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = SyncFolder(file.folder(), false, fd); FAILED(hr)) return hr;
  runtime::LastFailureCause() = runtime::FailureCause::kNone;
  fd_.reset(-1);
  verdict_.reset();
  if (sys.fstat(fd, &current) != 0) return LastError(Operation::kWrite);
  file.Remember(current);
  return S_OK;
}

// The file is the rewritten one, as it was read, and keeps every byte.
// Flushed first, as the rewrite may have been stopped before it flushed the
// file.
HRESULT LeftBackup::RemoveFinished(LockedFile& file) {
  const os::Calls& sys = os::Active();
  const std::string backup_name = BackupNameOf(file.name(), file.identity().inode);
  if (HRESULT hr = CheckUnchanged(file, backup_name); FAILED(hr)) return hr;
  if (RetryOnInterrupt([&] { return sys.fsync(file.fd()); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (sys.unlinkat(file.folder(), backup_name.c_str(), 0) != 0) {
    return LastError(Operation::kWrite);
  }
  fd_.reset(-1);
  verdict_.reset();
  // Flushed before the file changes: a crash that brought the backup back
  // after this run's write would find the file changed since.
  return SyncFolder(file.folder(), false, file.fd());
}

HRESULT LeftBackup::CheckUnchanged(const LockedFile& file, const std::string& backup_name) const {
  const os::Calls& sys = os::Active();
  struct stat current {};
  struct stat backup {};
  if (sys.fstat(file.fd(), &current) != 0 || sys.fstat(fd_.get(), &backup) != 0) {
    return LastError(Operation::kWrite);
  }
  if (IdentityOf(current) != file.identity()) return kStatusChanged;
  const HRESULT named = NamesFile(file.folder(), backup_name, backup, Operation::kWrite);
  return named == S_OK || FAILED(named) ? named : kStatusChanged;
}

HRESULT RewriteKeepingLinks(LockedFile& file, std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> old_header, const struct stat& current,
                            int folder_fd, bool folder_readable) {
  const os::Calls& sys = os::Active();
  const auto& progress = runtime::ActiveStoreSettings().copy_progress;
  if (HRESULT hr = file.OpenForWriting(); FAILED(hr)) return hr;
  ClearedByWrite cleared;
  if (HRESULT hr = PlanPuttingBack(current, file.fd(), &cleared); FAILED(hr)) return hr;
  // What sits at the backup name is not ours (LeftBackup::Settle put ours
  // back): the rename would lose it.
  const std::string backup_name = BackupNameOf(file.name(), file.identity().inode);
  struct stat taken {};
  if (sys.fstatat(file.folder(), backup_name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    runtime::LastFailureCause() = runtime::FailureCause::kFileAtBackupName;
    return kStatusTemporaryNameTaken;
  }
  if (errno != ENOENT) return LastError(Operation::kWrite);
  // The backup's record binds it to this very inode, as no new file that
  // gets its number once it is gone can be; where the file system keeps
  // nothing that tells them apart, no backup could be trusted.
  BackupRecord record;
  if (HRESULT hr = BindingOf(file.fd(), current, &record.binding); FAILED(hr)) return hr;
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
  TemporaryFile backup(folder_fd, file.name(), folder_readable, backup_name);
  if (HRESULT hr = backup.Create(current, file.fd()); FAILED(hr)) return hr;
  if (sys.fsetxattr(backup.fd(), kBackupMark, started.data(), started.size(), 0) != 0) {
    if (errno == ENOTSUP) {
      return Refused(kStatusHardLinks, runtime::FailureCause::kBackupNotBindable);
    }
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = CopyRange(file.fd(), 0, backup.fd(), 0, file.identity().size, progress);
      FAILED(hr)) {
    return hr;
  }
  if (RetryOnInterrupt([&] { return sys.fsync(backup.fd()); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = backup.Name(); FAILED(hr)) return hr;
  // A program that ignores our lock may have written to the file since it
  // was read: the last step before the backup is relied on.
  struct stat now {};
  if (HRESULT hr = file.CheckUnchanged(old_header, &now); FAILED(hr)) return hr;
  if (HRESULT hr = backup.RenameOverOriginal(); FAILED(hr)) {
    // Not known to be on disk: not relied on, and not left to be put back.
    if (hr == kStatusRenameNotDurable) {
      sys.unlinkat(file.folder(), backup_name.c_str(), 0);
      return NS_E_FILE_WRITE;
    }
    return hr;
  }

  const int fd = file.write_fd();
  const std::uint64_t old_size = file.identity().size;
  file.MarkWritten();
  file.Forget();  // until the file's new times are known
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
  HRESULT hr = MoveMedia(file, backup.fd(), fd, old_header.size(), header.size());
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
  if (SUCCEEDED(hr) && sys.unlinkat(file.folder(), backup_name.c_str(), 0) != 0) {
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
    if (sys.unlinkat(file.folder(), backup_name.c_str(), 0) == 0) {
      SyncFolder(folder_fd, folder_readable, fd);
    }
    return hr;
  }
  // Until the removal is on disk, a crash may bring the backup back, and
  // the next run the old file.
  if (FAILED(SyncFolder(folder_fd, folder_readable, fd))) return kStatusRenameNotDurable;
  struct stat rewritten {};
  if (sys.fstat(fd, &rewritten) == 0) file.Remember(rewritten);
  return S_OK;
}

}  // namespace editor
