#include "attribute_copy.h"

#include <linux/fs.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "os_calls.h"

namespace editor {
namespace {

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

// Gives the new file the old one's extended attributes: tags and ratings
// that other programs keep there (user.*), access control lists (system.*)
// and what privileged programs keep in trusted.* are carried, or the copy is
// refused. security.* belong to the system (its labels), which gives the new
// file its own where the old ones cannot be set. trusted.* are listed to
// root alone: a run by another user cannot see them, so it can neither carry
// them nor know that there are any.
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
    if (name_view.empty()) continue;
    ssize_t size = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
      size = sys.fgetxattr(from_fd, name, nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size));
      size = sys.fgetxattr(from_fd, name, value.data(), value.size());
      if (size >= 0 || errno != ERANGE) break;
    }
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return LastError(Operation::kRead);
    }
    if (sys.fsetxattr(to_fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0 &&
        !name_view.starts_with("security.")) {
      return LastError(Operation::kWrite);
    }
  }
  return S_OK;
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
  return same_owner ? S_OK : kStatusOwnerNotKept;
}

}  // namespace

HRESULT CopyAttributes(const struct stat& from_status, int from_fd, int to_fd) {
  const os::Calls& sys = os::Active();
  // Owner first: changing it may clear set-user-ID bits that fchmod then restores.
  if (HRESULT hr = CopyOwner(from_status, to_fd); FAILED(hr)) return hr;
  if (HRESULT hr = RemoveInheritedAcl(to_fd); FAILED(hr)) return hr;
  if (HRESULT hr = CopyExtendedAttributes(from_fd, to_fd); FAILED(hr)) return hr;
  if (HRESULT hr = CopyInodeFlags(from_fd, to_fd); FAILED(hr)) return hr;
  // The mode last: setting an ACL changes it.
  if (sys.fchmod(to_fd, from_status.st_mode & 07777) != 0) return LastError(Operation::kWrite);
  return S_OK;
}

}  // namespace editor
