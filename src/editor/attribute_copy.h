// What a replacement carries over from the file it replaces to the new
// file: owner, permissions, extended attributes (ACLs among them) and inode
// flags.
#pragma once

#include <sys/stat.h>

#include "file_io.h"

namespace editor {

// Gives the new file `to_fd` the owner, permissions, extended attributes
// (ACLs among them) and inode flags of the file `from_fd`, whose status is
// `from_status`, and no ACL that it inherited from its folder. Refused with
// kStatusOwnerNotKept where the new file would get another owner, and with
// the call's status where an attribute or flag cannot be carried.
HRESULT CopyAttributes(const struct stat& from_status, int from_fd, int to_fd);

}  // namespace editor
