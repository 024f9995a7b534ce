// The file being edited, held open under its advisory lock: opened by its
// name in the folder that holds it, what it was when we last looked, the
// checks that refuse a write to a file changed since, and its opening for
// writing. Every way of writing (media_file.h, replacement.h,
// link_keeping_rewrite.h) starts from it; it knows of none of them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "file_io.h"
#include "store_settings.h"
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

FileIdentity IdentityOf(const struct stat& status);

class LockedFile {
 public:
  // The block size assumed where the file system gives none, or one no
  // header should be grown by.
  static constexpr std::uint64_t kFallbackBlockSize = 4096;

  // Opens `path` (file system bytes, as given) for reading: only a regular
  // file, its folder opened once and the file by its name there (a symbolic
  // link followed one step at a time), under `lock`, waited for at most
  // os::ActiveLimits().lock_wait (none for kExclusiveIfFree; then
  // HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION)). A file put at the name while
  // we waited is opened in its place, a few times. `status`: the file's,
  // once locked.
  static HRESULT Open(const std::string& path, runtime::OpenLock lock,
                      std::optional<LockedFile>* file, struct stat* status);

  LockedFile(LockedFile&&) = default;
  LockedFile& operator=(LockedFile&&) = delete;

  int folder() const { return folder_.get(); }       // opened for name operations only (O_PATH)
  const std::string& name() const { return name_; }  // the file's name in folder()
  int fd() const { return fd_.get(); }               // read-only; holds the lock
  int write_fd() const { return write_fd_.get(); }   // once OpenForWriting
  bool is_open() const { return fd_.is_open(); }
  const FileIdentity& identity() const { return identity_; }
  // False after a write whose outcome on disk is not known: only a fresh
  // look allows another.
  bool identity_known() const { return identity_known_; }
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t link_count() const { return link_count_; }

  // Turns the lock exclusive, waiting for readers at most
  // os::ActiveLimits().lock_wait. Where flock is made of byte-range locks
  // (NFS, CIFS), through the descriptor opened for writing.
  HRESULT LockExclusively();

  // Opens the file for writing, by its name in its folder, and makes sure
  // it is the file we read.
  HRESULT OpenForWriting();

  // Refuses a write (ERROR_SHARING_VIOLATION) when the file changed on disk
  // since we last looked, its name now names another file, or it no longer
  // starts with `expected`, the bytes the edit was made from. `current`
  // receives the file's status.
  HRESULT CheckUnchanged(std::span<const std::uint8_t> expected, struct stat* current) const;

  // A write is made from now on: Close reports a failed close.
  void MarkWritten() { written_ = true; }
  // The file as it is now (`status`), after our own write changed it.
  void Remember(const struct stat& status);
  // Takes the file's status after our own write on `fd`; where it cannot be
  // taken, the file is not known any more.
  void RememberAfterWrite(int fd);
  void Forget() { identity_known_ = false; }
  // The new file is in place: from now on this object holds it.
  void GoOnWith(Descriptor new_file);

  // Closes the file and releases the lock, reporting a failed close of a
  // file written through this object.
  HRESULT Close();

 private:
  LockedFile(Descriptor folder, std::string name, Descriptor fd, const struct stat& status);

  Descriptor folder_;
  std::string name_;
  Descriptor fd_;
  Descriptor write_fd_;
  bool written_ = false;
  bool identity_known_ = true;
  FileIdentity identity_;
  std::uint64_t block_size_ = kFallbackBlockSize;
  std::uint64_t link_count_ = 1;
};

// Whether `name` in `folder_fd` names the file whose status is `file`:
// S_FALSE when it names another or nothing.
HRESULT NamesFile(int folder_fd, const std::string& name, const struct stat& file,
                  Operation operation);

// Refuses to change a file or a folder that is append-only or immutable
// (`chattr +a`, `+i`): neither its bytes nor, for a folder, its names may
// change. A file system without inode flags has none to forbid it.
// `cause`: what the refusal records.
HRESULT CheckTakesChanges(int fd, runtime::FailureCause cause);

// The status of the file (open as `fd`) refused for writing with `error`:
// what refused it recorded, an immutable or append-only file among them.
HRESULT WriteRefusal(int error, int fd);

// Flushes the names of the folder open as `folder_fd`: itself where it is
// open for reading (`readable`), else through a descriptor that reads it,
// or, where the user may not read it (a drop box), the whole file system
// that holds `file_fd`.
HRESULT SyncFolder(int folder_fd, bool readable, int file_fd);

}  // namespace editor
