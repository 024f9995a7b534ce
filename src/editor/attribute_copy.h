// What a replacement carries over from the file it replaces to the new
// file: owner, permissions, extended attributes (ACLs among them) and inode
// flags before its data, and what a write clears (set-ID bits, file
// capabilities) after it.
#pragma once

#include <sys/stat.h>

#include "file_io.h"

namespace editor {

// Gives the new file `to_fd`, before any data is written to it, the owner,
// permissions, extended attributes (ACLs among them) and inode flags of the
// file `from_fd`, whose status is `from_status`, and no ACL that it
// inherited from its folder: all but what a write clears. Refused with
// kStatusOwnerNotKept where the new file would get another owner, and with
// the call's status where an attribute or flag cannot be carried.
HRESULT CopyAttributes(const struct stat& from_status, int from_fd, int to_fd);

// Gives the new file, after its last write, what a write to a file clears:
// the set-user-ID and set-group-ID bits and the file capabilities
// (security.capability). Refused (kStatusModeNotKept, or the call's status)
// where one cannot be carried.
HRESULT CopyWhatWritesClear(const struct stat& from_status, int from_fd, int to_fd);

}  // namespace editor
