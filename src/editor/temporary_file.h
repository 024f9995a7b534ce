// The new file of a replacement while it is written, beside the file it
// replaces: its name, its creation, its renaming over the original, and the
// removal of those a killed run left behind. A temporary file is named
// ".<name>.asftitle-XXXXXX"; the clean-up recognises exactly those names.
#pragma once

#include <string>

#include "file_io.h"

namespace editor {

// Removes the temporary files of `name` in `folder` that a killed run left
// behind. The caller holds the lock of the file, so no other run is using
// one. Best effort: a leftover that stays costs space, not data.
void RemoveLeftoverTemporaryFiles(const std::string& folder, const std::string& name);

// The new file while it is written: unnamed where the file system allows,
// else under a temporary name that is removed unless the file was renamed.
class TemporaryFile {
 public:
  // `folder_fd` is the folder of the file named `name` that it will replace.
  TemporaryFile(int folder_fd, const std::string& name) : folder_fd_(folder_fd), name_(name) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }

  HRESULT Create();

  // Locks the new file, gives it a temporary name if it has none, and renames
  // it over the file it replaces, in one step.
  HRESULT RenameOverOriginal();

 private:
  HRESULT Link();

  int folder_fd_;
  std::string name_;
  std::string temporary_name_;
  Descriptor fd_;
};

}  // namespace editor
