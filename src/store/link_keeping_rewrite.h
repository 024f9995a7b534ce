// The way of writing that keeps a file's hard links: the file itself is
// rewritten, every name of it seeing the change, with a complete backup
// beside it (its record: backup_record.h) until the rewrite is on disk; and
// what the next run does with a backup a killed rewrite left.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>

#include "backup_record.h"
#include "file_io.h"
#include "locked_file.h"

namespace editor {

// What a killed rewrite left beside the file, found when it is opened and
// dealt with by the next write.
class LeftBackup {
 public:
  // Looks beside `file`, whose status is `status` (FindBackup).
  static HRESULT Find(const LockedFile& file, const struct stat& status, LeftBackup* found);

  // Where the file is what the backup holds, until the next write puts it
  // back: reads are made from it.
  bool read_instead() const { return verdict_ == BackupVerdict::kPutBack && fd_.is_open(); }
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }

  // Before a write (under the exclusive lock): a backup that is not
  // provably the file's, or beside a file changed since its rewrite
  // finished, refuses it; one to put back is put back in place (the file
  // keeps its inode and every name of it; `file` goes on from it); one of a
  // rewrite that made its last write is removed once the file is flushed.
  HRESULT Settle(LockedFile& file);

 private:
  HRESULT PutBack(LockedFile& file);
  HRESULT RemoveFinished(LockedFile& file);
  // Whether the backup's name still names the backup found at Open, and
  // the file is as it was then: another run may have dealt with it since.
  HRESULT CheckUnchanged(const LockedFile& file, const std::string& backup_name) const;

  std::optional<BackupVerdict> verdict_;  // none: nothing claims to be its backup
  Descriptor fd_;  // open where it is to be put back (read from until then) or removed
  std::uint64_t size_ = 0;
};

// Rewrites `file` in place as `header` followed by its bytes after
// `old_header`, every name of it seeing the change: first a complete
// backup, marked with its record (backup_record.h), flushed and named
// beside it (`folder_fd`: the folder, readable where `folder_readable`),
// then the media moved (by whole blocks where the file system can insert
// them, else copied back from the backup) and the header written, flushed,
// and the backup removed, its record saying how far the rewrite got
// meanwhile. `current`: the file's status, just checked. Refused
// (ERROR_NOT_SUPPORTED) where the file system keeps nothing to bind a
// backup to the file, and (ERROR_FILE_EXISTS) where something sits at the
// backup name. A failure puts the backup's bytes back before it is
// returned; where even that fails, the backup stays for the next run.
HRESULT RewriteKeepingLinks(LockedFile& file, std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> old_header, const struct stat& current,
                            int folder_fd, bool folder_readable);

}  // namespace editor
