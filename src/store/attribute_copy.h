// What a replacement carries over from the file it replaces to the new
// file: owner, permissions, extended attributes (ACLs among them) and inode
// flags before its data, and what a write clears (set-ID bits, file
// capabilities) after it.
#pragma once

#include <sys/stat.h>

#include <vector>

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

// What an in-place write will clear of a file (see PlanPuttingBack).
struct ClearedByWrite {
  bool capabilities_held = false;
  std::vector<char> capabilities;  // security.capability, as read before the write
  mode_t mode = 0;                 // the mode to set again; 0 where none is cleared
};

// Before an in-place write to the file `fd`, whose status is `status`: what
// the write will clear (the set-ID bits, unless the process has
// CAP_FSETID; the capabilities, whoever writes), to be put back by
// PutBack. Refused (kStatusModeNotKept, kStatusCapabilitiesNotKept, the
// cause recorded) where this process could not put it back.
HRESULT PlanPuttingBack(const struct stat& status, int fd, ClearedByWrite* cleared);

// After the write: puts back through `fd` what it cleared.
HRESULT PutBack(const ClearedByWrite& cleared, int fd);

}  // namespace editor
