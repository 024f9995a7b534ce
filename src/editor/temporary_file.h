// The new file of a replacement while it is written, beside the file it
// replaces: its name, its creation, its renaming over the original, and the
// removal of the one a killed run left behind.
//
// A file has one temporary name, ".asftitle-<inode of the file>", used only
// under the file's lock, so the clean-up looks at that one name whatever
// else the folder holds. What sits there is removed only when a run of ours
// made it: a regular file with one link that carries the extended attribute
// kTemporaryMark (or, where the file system keeps no extended attributes,
// one at our name), or an empty one (a run killed right after creating it).
#pragma once

#include <sys/types.h>

#include <string>

#include "file_io.h"

namespace editor {

inline constexpr const char* kTemporaryMark = "user.asftitle.temporary";

// The temporary name of the file whose inode is `inode`.
std::string TemporaryNameOf(ino_t inode);

// Removes the temporary file that a killed run left beside the file whose
// inode is `inode`, in the folder open as `folder_fd`. The caller holds the
// file's exclusive lock, so no other run is using it. Best effort: a leftover
// that stays costs space, not data.
void RemoveLeftoverTemporaryFile(int folder_fd, ino_t inode);

// The new file while it is written: unnamed where the file system allows,
// else under the temporary name, which is removed unless the file was renamed.
class TemporaryFile {
 public:
  // `folder_fd` is the folder of the file named `name`, whose inode is
  // `inode`, that it will replace.
  TemporaryFile(int folder_fd, const std::string& name, ino_t inode)
      : folder_fd_(folder_fd), name_(name), temporary_name_(TemporaryNameOf(inode)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }

  HRESULT Create();

  // Locks the new file, gives it the temporary name if it has none, and
  // renames it over the file it replaces, in one step.
  HRESULT RenameOverOriginal();

 private:
  HRESULT Mark();

  int folder_fd_;
  std::string name_;
  std::string temporary_name_;
  bool named_ = false;  // the temporary name is ours to remove
  Descriptor fd_;
};

}  // namespace editor
