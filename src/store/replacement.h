// The way of writing that puts a new file in the old one's place: a new
// file (temporary_file.h) made of the new header and the old file's media,
// carrying what the old one had (attribute_copy.h), renamed over it in one
// step. A file with other names is split off: they keep the old file.
#pragma once

#include <sys/stat.h>

#include <span>

#include "file_io.h"
#include "locked_file.h"

namespace editor {

// Puts in the place of `file` a new file made of `header` followed by the
// file's bytes after `old_header` (the bytes the edit was made from), in
// the folder open as `folder_fd` (readable for syncing where
// `folder_readable`). `current`: the file's status, just checked; checked
// again just before the rename, which is refused unless the file's name
// still names the file we read. On success `file` goes on with the new one.
HRESULT ReplaceWithNewFile(LockedFile& file, std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> old_header, struct stat* current,
                           int folder_fd, bool folder_readable);

}  // namespace editor
