// The file being edited: every file system operation of the metadata editor.
// It is built on locked_file.h (the file open under its lock, its identity
// and the staleness checks) and one room per way of writing beside it:
// replacement.h (a new file in the old one's place) and
// link_keeping_rewrite.h (the file rewritten with its backup beside it, and
// what a killed rewrite left); file_io.h holds the descriptor, reads,
// writes, the copy and the statuses.
//
// It knows nothing of ASF, and decides nothing about how to write: it reads
// bytes, and carries out the way the editor's write plan chose (write_way.h)
// by overwriting the header in place, putting a new file in the old one's
// place in one step, or rewriting a file with several hard links keeping a
// complete backup beside it until it is on disk, which the next run puts
// back where a crash left it. It never loses a byte: a run ends with either
// the original file exactly as it was or the complete new file, and no
// temporary file left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "file_io.h"
#include "link_keeping_rewrite.h"
#include "locked_file.h"
#include "wm_runtime.h"
#include "write_way.h"

namespace editor {

class MediaFile {
 public:
  // The block size assumed where the file system gives none, or one no
  // header should be grown by.
  static constexpr std::uint64_t kFallbackBlockSize = LockedFile::kFallbackBlockSize;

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
  // edit was made from), in the way given (never kInPlace: E_INVALIDARG):
  // kReplace and kSplit rename it over the old one in one step, in the
  // folder found at Open (the other names of a file split keep the old
  // one); kKeepLinks rewrites the file itself, every name of it seeing the
  // change (link_keeping_rewrite.h); kRefuse writes nothing
  // (ERROR_NOT_SUPPORTED) once the checks all ways share pass. Refused with
  // ERROR_SHARING_VIOLATION, as WriteInPlace, if the file changed on disk,
  // checked again just before the rename, which is refused unless the
  // file's name there still names the file we read. A symbolic link keeps
  // pointing at the edited file (its target is replaced). A file
  // bind-mounted over its name is refused with ERROR_NOT_SUPPORTED; a file
  // that no run made at the temporary name (temporary_file.h) with
  // ERROR_FILE_EXISTS, and one put there in place of the new file with
  // ERROR_SHARING_VIOLATION. On success this object goes on with the new
  // file (size(), ReadAt and later writes are about it). A failure after the
  // rename (syncing the folder: kStatusRenameNotDurable) leaves the new file
  // in place.
  HRESULT Replace(std::span<const std::uint8_t> header, std::span<const std::uint8_t> old_header,
                  WriteWay way = WriteWay::kReplace);

  // Closes the file and releases the lock, reporting a failed close of a file
  // written through this object. Optional: the destructor closes otherwise.
  HRESULT Close();

 private:
  MediaFile(LockedFile file, LeftBackup backup);

  HRESULT PrepareToWrite();

  LockedFile file_;
  // What a killed rewrite left beside the file, until a write deals with it.
  LeftBackup backup_;
  std::uint64_t read_size_ = 0;
};

}  // namespace editor
