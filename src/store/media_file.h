// The file being edited: every file system operation of the metadata editor.
// It is built on file_io.h (descriptor, reads, writes, the copy, statuses),
// temporary_file.h (the new file of a replacement) and attribute_copy.h
// (what the new file carries over).
//
// It knows nothing of ASF. It reads bytes, overwrites the header in place, or
// puts a new file in the old one's place in one step, and it never loses a
// byte: a run ends with either the original file exactly as it was or the
// complete new file, and no temporary file left behind. A file with several
// hard links whose change needs a new file is refused, split or rewritten
// in place, as runtime::ActiveStoreSettings().hard_links says; a rewrite
// keeps a complete backup beside the file until it is on disk, which the
// next run puts back where a crash left it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "backup_record.h"
#include "file_io.h"
#include "wm_runtime.h"

namespace editor {

// What a file was when we last looked: a difference means another program
// changed it. The change time is the one a program cannot set back: a write
// that restores the modification time still moves it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

class MediaFile {
 public:
  // The block size assumed where the file system gives none, or one no
  // header should be grown by.
  static constexpr std::uint64_t kFallbackBlockSize = 4096;

  // Opens `path` (file system bytes, as given) for reading. Only a regular
  // file is accepted. The folder that holds it is opened once, the file by
  // its name there (a symbolic link is followed one step at a time), and
  // every later name operation is made relative to that folder. Holds an
  // advisory lock until destroyed: the shared one, waiting for a writer of
  // the file at most os::ActiveLimits().lock_wait (then
  // HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION)), other readers not holding it
  // up; or the exclusive one, where runtime::ActiveStoreSettings().open_lock
  // asks for it (waited for as long, or not at all). The file is opened for
  // writing only by a write in place, or where the exclusive lock needs it
  // (flock made of byte-range locks: NFS, CIFS).
  // Where a killed rewrite left a backup of the file (backup_record.h) that
  // is to be put back, reads are made from it, the file the next write puts
  // back first. A backup that is not provably the file's, or beside a file
  // changed since its rewrite finished, is never read: the file is, and a
  // write is refused.
  static HRESULT Open(const std::string& path, std::unique_ptr<MediaFile>* file);

  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;
  ~MediaFile();  // releases the lock and closes; never throws

  std::uint64_t size() const;        // the size of what is read (after Replace: the new file's)
  std::uint64_t block_size() const;  // st_blksize where sensible, else kFallbackBlockSize
  std::uint64_t link_count() const;  // the file's hard links when it was opened

  // Reads exactly buffer.size() bytes at offset; NS_E_FILE_READ otherwise.
  HRESULT ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

  // Both writes first turn the shared lock into the exclusive one, waiting
  // for readers at most os::ActiveLimits().lock_wait, prepare all else, and
  // as their last step before the write or the rename are refused with
  // ERROR_SHARING_VIOLATION if the file changed on disk since Open (or since
  // our last write): another size, time, change time or inode, first bytes
  // other than `old_header` (the bytes the edit was made from, as read), or
  // another file at its name. Two runs that read the same file and then
  // write it both pass that check only one after the other: the second one
  // is refused. A file the user may not write is refused with
  // E_ACCESSDENIED.

  // Writes `bytes` over the file's header, `old_header` (its first bytes,
  // as read), at `offset` within it, in place: one positioned write
  // (continued after short writes) through a descriptor opened for it, then
  // fdatasync, unless runtime::ActiveStoreSettings().defer_in_place_sync
  // takes the flush on. Media bytes are not touched: `bytes` must end within the
  // header. The set-ID bits and capabilities that the write clears are put
  // back; where this process could not, the write is refused
  // (E_ACCESSDENIED) before it is made. If the write or the sync fails, the
  // old bytes are written back before the failure is returned; where they
  // cannot be after the new ones were written whole, the new header stays
  // and the status is kStatusWriteNotDurable.
  HRESULT WriteInPlace(std::span<const std::uint8_t> bytes,
                       std::span<const std::uint8_t> old_header, std::uint64_t offset = 0);

  // Puts in the file's place a new file made of `header` followed by the
  // file's bytes after `old_header` (its first bytes, as read, which the
  // edit was made from), renamed over the old one in one step, in the
  // folder found at Open. Refused with ERROR_SHARING_VIOLATION, as
  // WriteInPlace, if the file changed on disk, checked again just before
  // the rename, which is refused unless the file's name there still names
  // the file we read. A symbolic link keeps pointing at the edited file
  // (its target is replaced). A file bind-mounted over its name is refused
  // with ERROR_NOT_SUPPORTED, and so is one with several hard links unless
  // the settings split it (this name gets the new file) or keep its links
  // (see RewriteKeepingLinks); a file
  // that no run made at the temporary name (temporary_file.h) with
  // ERROR_FILE_EXISTS, and one put there in place of the new file with
  // ERROR_SHARING_VIOLATION. On success this object goes on with the new
  // file (size(), ReadAt and later writes are about it). A failure after the
  // rename (syncing the folder: kStatusRenameNotDurable) leaves the new file
  // in place.
  HRESULT Replace(std::span<const std::uint8_t> header, std::span<const std::uint8_t> old_header);

  // Closes the file and releases the lock, reporting a failed close of a file
  // written through this object. Optional: the destructor closes otherwise.
  HRESULT Close();

 private:
  MediaFile(Descriptor folder, std::string name, Descriptor fd, FileIdentity identity,
            std::uint64_t block_size, std::uint64_t link_count);

  HRESULT PrepareToWrite();
  HRESULT OpenForWriting();
  HRESULT RestoreFromBackup();
  HRESULT RemoveFinishedBackup();
  // Whether the backup's name still names the backup found at Open, and
  // the file is as it was then: another run may have dealt with it since.
  HRESULT CheckBackupUnchanged(const std::string& backup_name) const;
  // Rewrites the file in place as `header` followed by its bytes after
  // `old_header`, every name of it seeing the change: first a complete
  // backup, marked with its record (backup_record.h), flushed and named
  // beside it (`folder_fd`: the folder, readable where `folder_readable`),
  // then the media moved (by whole blocks where the file system can insert
  // them, else copied back from the backup) and the header written,
  // flushed, and the backup removed, its record saying how far the rewrite
  // got meanwhile. Refused (ERROR_NOT_SUPPORTED) where the file system
  // keeps nothing to bind a backup to the file. A failure puts the
  // backup's bytes back before it is returned; where even that fails, the
  // backup stays for the next run.
  HRESULT RewriteKeepingLinks(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> old_header, const struct stat& current,
                              int folder_fd, bool folder_readable);
  HRESULT MoveMedia(int backup_fd, int fd, std::uint64_t old_header_size,
                    std::uint64_t new_header_size) const;
  HRESULT WriteNewFile(int to_fd, std::span<const std::uint8_t> header,
                       std::uint64_t old_header_size, const struct stat& original) const;
  void GoOnWith(Descriptor new_file);

  Descriptor folder_;  // opened for name operations only (O_PATH)
  std::string name_;   // the file's name in folder_
  Descriptor fd_;      // read-only; holds the lock
  Descriptor write_fd_;
  // What sits at the backup name, if anything claims to be the file's
  // backup; open where it is to be put back (read from until then) or
  // removed.
  std::optional<BackupVerdict> backup_verdict_;
  Descriptor backup_;
  std::uint64_t read_size_ = 0;
  bool written_ = false;
  bool identity_known_ = true;
  FileIdentity identity_;
  std::uint64_t block_size_ = kFallbackBlockSize;
  std::uint64_t link_count_ = 1;
};

}  // namespace editor
