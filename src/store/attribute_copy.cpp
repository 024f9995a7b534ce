#include "attribute_copy.h"

#include <linux/capability.h>
#include <linux/fs.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "failure_cause.h"
#include "os_calls.h"
#include "store_marks.h"

namespace editor {
namespace {

using runtime::FailureCause;

// A file's capabilities (setcap), which a write to the file removes.
constexpr const char* kCapabilities = "security.capability";
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// Inode flags (chattr) that say how the user wants the file kept and that a
// new file can take. Immutable and append-only files never get this far (they
// cannot be opened for writing); the other flags (extents, inline data,
// encryption, verity) are the file system's own, set by it for a new file.
constexpr int kCarriedInodeFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                   FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                                   FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL;

// Gives the new file exactly the original's carried inode flags, before any
// data is written (no copy-on-write and DAX apply only to an empty file). The
// new file may have inherited some from the folder. A flag it cannot take
// refuses the copy.
HRESULT CopyInodeFlags(int from_fd, int to_fd) {
  const os::Calls& sys = os::Active();
  int from_flags = 0;
  if (sys.get_inode_flags(from_fd, &from_flags) != 0) {
    return KeepsNoInodeFlags(errno) ? S_OK : LastError(Operation::kRead);
  }
  int to_flags = 0;
  if (sys.get_inode_flags(to_fd, &to_flags) != 0) return LastError(Operation::kWrite);
  const int wanted = from_flags & kCarriedInodeFlags;
  if ((to_flags & kCarriedInodeFlags) == wanted) return S_OK;
  if (sys.set_inode_flags(to_fd, (to_flags & ~kCarriedInodeFlags) | wanted) != 0) {
    return LastError(Operation::kWrite);
  }
  return S_OK;
}

// A file made in a folder with a default ACL gets that ACL: the new file is
// to have the original's (copied with the other attributes) or none.
HRESULT RemoveInheritedAcl(int to_fd) {
  if (os::Active().fremovexattr(to_fd, "system.posix_acl_access") == 0) return S_OK;
  return errno == ENODATA || errno == EOPNOTSUPP ? S_OK : LastError(Operation::kWrite);
}

// Reads the extended attribute `name` of the file `fd` into `value`:
// S_FALSE where the file has none of that name (or none at all).
HRESULT ReadAttribute(int fd, const char* name, std::vector<char>* value) {
  const os::Calls& sys = os::Active();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = sys.fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return S_FALSE;
      break;
    }
    value->resize(static_cast<std::size_t>(size));
    const ssize_t read = sys.fgetxattr(fd, name, value->data(), value->size());
    if (read >= 0) {
      value->resize(static_cast<std::size_t>(read));
      return S_OK;
    }
    if (errno != ERANGE) break;  // ERANGE: it grew since it was measured
  }
  return LastError(Operation::kRead);
}

// Gives the new file the old one's extended attributes: tags and ratings
// that other programs keep there (user.*), access control lists (system.*)
// and what privileged programs keep in trusted.* are carried, or the copy is
// refused. security.* belong to the system (its labels), which gives the new
// file its own where the old ones cannot be set; the file capabilities among
// them are carried after the data (see CopyWhatWritesClear). trusted.* are
// listed to root alone: a run by another user cannot see them, so it can
// neither carry them nor know that there are any. The mark of a temporary
// file is the new file's own business.
HRESULT CopyExtendedAttributes(int from_fd, int to_fd) {
  const os::Calls& sys = os::Active();
  std::vector<char> names;
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = sys.flistxattr(from_fd, nullptr, 0);
    if (size < 0) {
      return errno == ENOTSUP ? S_OK : LastError(Operation::kRead);
    }
    if (size == 0) return S_OK;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = sys.flistxattr(from_fd, names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    // ERANGE: the list grew since it was measured.
    if (errno != ERANGE || attempt == 3) return LastError(Operation::kRead);
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    const std::string_view name_view(name);
    at += name_view.size() + 1;
    if (name_view.empty() || name_view == kCapabilities || name_view == kTemporaryMark) continue;
    const HRESULT read = ReadAttribute(from_fd, name, &value);
    if (FAILED(read)) return read;
    if (read == S_FALSE) continue;  // removed since it was listed
    if (sys.fsetxattr(to_fd, name, value.data(), value.size(), 0) != 0 &&
        !name_view.starts_with("security.")) {
      return LastError(Operation::kWrite);
    }
  }
  return S_OK;
}

// Sets the new file's mode. A file system that has no modes to set (FAT
// through FUSE lacks the call) leaves a file that has the mode already as
// wanted. `verify`: the system drops a set-group-ID bit that the caller may
// not set without saying so, so the mode is read back.
HRESULT SetMode(int to_fd, mode_t mode, bool verify) {
  const os::Calls& sys = os::Active();
  const int error = sys.fchmod(to_fd, mode) == 0 ? 0 : errno;
  if (error == 0 && !verify) return S_OK;
  if (error != 0 && error != ENOSYS && error != EOPNOTSUPP) {
    return StatusFromErrno(error, Operation::kWrite);
  }
  struct stat to_status {};
  if (sys.fstat(to_fd, &to_status) != 0) return LastError(Operation::kWrite);
  if ((to_status.st_mode & 07777) == mode) return S_OK;
  if (error != 0) return StatusFromErrno(error, Operation::kWrite);
  const bool user_bit_dropped = (mode & S_ISUID) != 0 && (to_status.st_mode & S_ISUID) == 0;
  return Refused(kStatusModeNotKept, user_bit_dropped ? FailureCause::kSetUserIdNotKept
                                                      : FailureCause::kSetGroupIdNotKept);
}

// Only root may give a file away, and file systems without owners (FAT)
// refuse the call or lack it: harmless where the new file has the original's
// owner and group already. Where it would get others (another user's file,
// writable through its group), that user would lose control of the file.
HRESULT CopyOwner(const struct stat& from_status, int to_fd) {
  const os::Calls& sys = os::Active();
  if (sys.fchown(to_fd, from_status.st_uid, from_status.st_gid) == 0) return S_OK;
  const int error = errno;
  if (error != EPERM && error != ENOSYS && error != EOPNOTSUPP && error != EINVAL) {
    return StatusFromErrno(error, Operation::kWrite);
  }
  struct stat to_status {};
  if (sys.fstat(to_fd, &to_status) != 0) return LastError(Operation::kWrite);
  const bool same_owner =
      to_status.st_uid == from_status.st_uid && to_status.st_gid == from_status.st_gid;
  return same_owner ? S_OK : Refused(kStatusOwnerNotKept, FailureCause::kOwnerNotKept);
}

}  // namespace

HRESULT CopyAttributes(const struct stat& from_status, int from_fd, int to_fd) {
  // Owner first: changing it may clear set-user-ID bits that the mode then
  // restores.
  if (HRESULT hr = CopyOwner(from_status, to_fd); FAILED(hr)) return hr;
  if (HRESULT hr = RemoveInheritedAcl(to_fd); FAILED(hr)) return hr;
  if (HRESULT hr = CopyExtendedAttributes(from_fd, to_fd); FAILED(hr)) return hr;
  if (HRESULT hr = CopyInodeFlags(from_fd, to_fd); FAILED(hr)) return hr;
  // The mode last: setting an ACL changes it.
  return SetMode(to_fd, from_status.st_mode & 07777 & ~kSetIdBits, false);
}

HRESULT CopyWhatWritesClear(const struct stat& from_status, int from_fd, int to_fd) {
  std::vector<char> capabilities;
  const HRESULT read = ReadAttribute(from_fd, kCapabilities, &capabilities);
  if (FAILED(read)) return read;
  if (read == S_OK && os::Active().fsetxattr(to_fd, kCapabilities, capabilities.data(),
                                             capabilities.size(), 0) != 0) {
    if (errno == EPERM) return Refused(kStatusCapabilitiesNotKept, FailureCause::kCapabilitiesNotKept);
    return LastError(Operation::kWrite);
  }
  if ((from_status.st_mode & kSetIdBits) == 0) return S_OK;
  return SetMode(to_fd, from_status.st_mode & 07777, true);
}

HRESULT PlanPuttingBack(const struct stat& status, int fd, ClearedByWrite* cleared) {
  const os::Calls& sys = os::Active();
  const HRESULT read = ReadAttribute(fd, kCapabilities, &cleared->capabilities);
  if (FAILED(read)) return read;
  cleared->capabilities_held = read == S_OK;
  if (cleared->capabilities_held && !sys.has_capability(CAP_SETFCAP)) {
    return Refused(kStatusCapabilitiesNotKept, FailureCause::kCapabilitiesNotKept);
  }
  // The kernel clears set-user-ID always, set-group-ID where the group may
  // execute the file (else the bit marks mandatory locking), unless the
  // writer has CAP_FSETID.
  mode_t clears = status.st_mode & S_ISUID;
  if ((status.st_mode & S_IXGRP) != 0) clears |= status.st_mode & S_ISGID;
  if (clears == 0 || sys.has_capability(CAP_FSETID)) return S_OK;
  const bool owner = sys.geteuid() == status.st_uid || sys.has_capability(CAP_FOWNER);
  if (!owner) return Refused(kStatusModeNotKept, (clears & S_ISUID) != 0
                                                    ? FailureCause::kSetUserIdNotKept
                                                    : FailureCause::kSetGroupIdNotKept);
  if ((clears & S_ISGID) != 0 && !sys.in_group(status.st_gid)) {
    return Refused(kStatusModeNotKept, FailureCause::kSetGroupIdNotKept);
  }
  cleared->mode = status.st_mode & 07777;
  return S_OK;
}

HRESULT PutBack(const ClearedByWrite& cleared, int fd) {
  if (cleared.capabilities_held &&
      os::Active().fsetxattr(fd, kCapabilities, cleared.capabilities.data(),
                             cleared.capabilities.size(), 0) != 0) {
    return LastError(Operation::kWrite);
  }
  return cleared.mode == 0 ? S_OK : SetMode(fd, cleared.mode, true);
}

}  // namespace editor
