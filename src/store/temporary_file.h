// The new file of a replacement while it is written, beside the file it
// replaces: its name, its creation, its renaming over the original, and the
// removal of the one a killed run left behind. Also the name and the mark of
// the backup that a rewrite in place keeps beside a file with several hard
// links.
//
// A file has one temporary name, made from its own name in its folder (see
// TemporaryNameOf), used only under the file's lock, so the clean-up looks
// at that one name whatever else the folder holds. Names outlive inode
// numbers, which some file systems hand out anew at every mount. What sits
// there is removed only when a run of ours made it: a regular file with one
// link that carries the extended attribute kTemporaryMark (or, where the
// file system keeps no extended attributes, one at our name), or an empty
// one (a run killed before it wrote anything).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "file_io.h"
#include "store_marks.h"

namespace editor {

// The temporary name of the file named `name` in its folder:
// ".asftitle-NAME", or, where that would be longer than a name may be,
// ".asftitle#" and NAME cut and followed by a hash of the whole of it (a
// form no plain one takes, so two files never share a temporary name).
std::string TemporaryNameOf(const std::string& name);

// Removes the temporary file that a killed run left beside the file named
// `name` in the folder open as `folder_fd`. The caller holds the file's
// exclusive lock, so no other run is using it. Best effort: a leftover that
// stays costs space, not data.
void RemoveLeftoverTemporaryFile(int folder_fd, const std::string& name);

// The backup name of the file named `name` with inode number `inode`:
// ".asftitle~NAME~INODE", or ".asftitle=" and NAME cut and followed by a
// hash of it and "~INODE" where that would be too long. Disjoint from every
// temporary name; the inode number ties it to the file, whose inode a
// rewrite in place keeps.
std::string BackupNameOf(const std::string& name, std::uint64_t inode);

// The new file while it is written: unnamed where the file system allows,
// else under the temporary name, which is removed unless the file was renamed.
class TemporaryFile {
 public:
  // `folder_fd` is the folder of the file named `name` that it will replace,
  // opened for reading where `folder_readable` (else for name operations
  // only). A backup is renamed to `target` instead (its backup name), under
  // the temporary name of the file it is a copy of.
  TemporaryFile(int folder_fd, const std::string& name, bool folder_readable,
                const std::string& target = {})
      : folder_fd_(folder_fd),
        folder_readable_(folder_readable),
        name_(target.empty() ? name : target),
        temporary_name_(TemporaryNameOf(name)),
        backup_(!target.empty()) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }

  // Makes the new file, with the attributes of the original (open as
  // `original_fd`, whose status is `original`) that a write leaves alone,
  // and marks it as ours before it holds any data.
  HRESULT Create(const struct stat& original, int original_fd);

  // Locks the new file, gives it the temporary name if it has none, and
  // makes sure the name holds it (ERROR_SHARING_VIOLATION where another
  // file took its place).
  HRESULT Name();

  // Renames the named file over the file it replaces, in one step, and makes
  // the rename durable (kStatusRenameNotDurable where that fails: the new
  // file is in place).
  HRESULT RenameOverOriginal();

 private:
  HRESULT Mark();
  // S_OK where the temporary name holds the new file, S_FALSE where it holds
  // another or nothing.
  HRESULT NameHoldsOurFile() const;

  int folder_fd_;
  bool folder_readable_;
  std::string name_;
  std::string temporary_name_;
  bool backup_;         // a copy kept beside the file, not a file to replace it
  bool named_ = false;  // the temporary name is ours to remove
  Descriptor fd_;
};

}  // namespace editor
