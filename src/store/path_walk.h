// The walk from a path to the file it names, one step at a time: the
// folder that holds the file is opened once, and the file by its name
// there, a symbolic link at the name followed from the folder that holds
// it. Each failed step says what it met: a folder missing on the path
// against the file missing in its folder, and why access was denied.
#pragma once

#include <string>

#include "file_io.h"

namespace editor {

// A path as the folder that holds what it names, and the name there.
struct PathParts {
  std::string folder;  // "." for a bare name, "/" for a name at the root
  std::string name;    // "." for a path that ends in a slash
};

PathParts SplitPath(const std::string& path);

// Opens the folder part of `path` (relative to `from_fd`) for name
// operations only, which needs no read permission on it; `name` receives
// the last part. ERROR_PATH_NOT_FOUND where a folder on the way is missing.
HRESULT OpenFolderOf(int from_fd, const std::string& path, Descriptor* folder, std::string* name);

// What the symbolic link `name` in `folder_fd` points to;
// ERROR_SHARING_VIOLATION where the name is no link any more.
HRESULT ReadLink(int folder_fd, const std::string& name, std::string* target);

// Opens the file that `path` names, read-only and non-blocking (a FIFO or a
// device is refused without waiting on it), with the folder that holds it.
// The folder is looked up once, and the file by its name in that folder:
// the file and the folder that later name operations go to are found
// together, so a folder swapped for a link meanwhile cannot make them
// disagree. A symbolic link at the name is followed from the folder that
// holds it, at most 40 times (as the kernel does for a path).
HRESULT OpenInFolder(const std::string& path, Descriptor* folder, std::string* name,
                     Descriptor* file);

}  // namespace editor
