#include "file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "os_calls.h"

namespace editor {
namespace {

constexpr std::size_t kCopyBufferSize = 256 * 1024;
// One call moves at most this much, well within ssize_t.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::string ParentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FolderExists(const std::string& path) {
  struct stat status {};
  return os::Active().fstatat(AT_FDCWD, path.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode);
}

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

// The next stretch of data of the file `fd` in [at, end), as [*data,
// *data_end): the holes before it are skipped. *data is `end` when only a
// hole is left. (File systems that keep no holes report all as data.)
HRESULT NextData(int fd, std::uint64_t at, std::uint64_t end, std::uint64_t* data,
                 std::uint64_t* data_end) {
  const os::Calls& sys = os::Active();
  const off_t data_at = sys.lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  if (data_at < 0) {
    if (errno != ENXIO) return LastError(Operation::kRead);
    *data = *data_end = end;  // nothing but a hole up to the file's end
    return S_OK;
  }
  const off_t hole_at = sys.lseek(fd, data_at, SEEK_HOLE);
  if (hole_at < 0) return LastError(Operation::kRead);
  *data = std::min(static_cast<std::uint64_t>(data_at), end);
  *data_end = std::min(static_cast<std::uint64_t>(hole_at), end);
  return S_OK;
}

}  // namespace

HRESULT StatusFromErrno(int error, Operation operation, const std::string& path) {
  // Causes that are the same whatever was being done.
  switch (error) {
    case ENAMETOOLONG:  // also a folder deeper than the longest path
    case ELOOP:
      return kStatusBadName;
    case EMFILE:
    case ENFILE:
      return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    default:
      break;
  }
  switch (operation) {
    case Operation::kOpen:
      switch (error) {
        case ENOENT:
          return HRESULT_FROM_WIN32(FolderExists(ParentOf(path)) ? ERROR_FILE_NOT_FOUND
                                                                 : ERROR_PATH_NOT_FOUND);
        case ENOTDIR:
          return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM:
          return E_ACCESSDENIED;
        case EISDIR:
          return kStatusDirectory;
        default:
          return NS_E_FILE_OPEN_FAILED;
      }
    case Operation::kRead:
      return NS_E_FILE_READ;
    case Operation::kWrite:
      switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
          return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        case EROFS:
        case EACCES:
        case EPERM:
          return E_ACCESSDENIED;
        default:
          return NS_E_FILE_WRITE;
      }
  }
  return E_UNEXPECTED;
}

HRESULT LastError(Operation operation, const std::string& path) {
  return StatusFromErrno(errno, operation, path);
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) os::Active().close(fd_);
}

int Descriptor::release() { return std::exchange(fd_, -1); }

void Descriptor::reset(int fd) {
  if (fd_ >= 0) os::Active().close(fd_);
  fd_ = fd;
}

HRESULT Descriptor::Close() {
  if (fd_ < 0) return S_OK;
  if (os::Active().close(release()) != 0) return LastError(Operation::kWrite);
  return S_OK;
}

HRESULT ReadAll(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  const os::Calls& sys = os::Active();
  while (!buffer.empty()) {
    const std::size_t chunk = std::min(buffer.size(), kMaxTransfer);
    const ssize_t count = RetryOnInterrupt(
        [&] { return sys.pread(fd, buffer.data(), chunk, static_cast<off_t>(offset)); });
    if (count < 0) return LastError(Operation::kRead);
    if (count == 0) return kStatusShortRead;
    buffer = buffer.subspan(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  return S_OK;
}

HRESULT WriteAll(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  const os::Calls& sys = os::Active();
  while (!data.empty()) {
    const std::size_t chunk = std::min(data.size(), kMaxTransfer);
    const ssize_t count = RetryOnInterrupt(
        [&] { return sys.pwrite(fd, data.data(), chunk, static_cast<off_t>(offset)); });
    if (count < 0) return LastError(Operation::kWrite);
    if (count == 0) return kStatusNoProgress;
    data = data.subspan(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  return S_OK;
}

HRESULT CopyRange(int from_fd, std::uint64_t from, int to_fd, std::uint64_t to,
                  std::uint64_t length) {
  const os::Calls& sys = os::Active();
  const std::uint64_t end = from + length;
  if (RetryOnInterrupt([&] { return sys.ftruncate(to_fd, static_cast<off_t>(to + length)); }) != 0) {
    return LastError(Operation::kWrite);
  }
  bool in_kernel = true;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint64_t data_end = from;  // the end of the stretch of data being copied
  while (from < end) {
    if (from == data_end) {
      std::uint64_t data = 0;
      if (HRESULT hr = NextData(from_fd, from, end, &data, &data_end); FAILED(hr)) return hr;
      to += data - from;
      from = data;
      if (from == end) break;
    }
    const std::uint64_t left = data_end - from;
    if (in_kernel) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxTransfer));
      off_t from_offset = static_cast<off_t>(from);
      off_t to_offset = static_cast<off_t>(to);
      const ssize_t count = RetryOnInterrupt([&] {
        return sys.copy_file_range(from_fd, &from_offset, to_fd, &to_offset, chunk, 0);
      });
      if (count < 0) {
        const int error = errno;
        if (error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL) {
          in_kernel = false;
          continue;
        }
        return StatusFromErrno(error, Operation::kWrite);
      }
      if (count == 0) return kStatusShortRead;  // the file ended early
      from += static_cast<std::uint64_t>(count);
      to += static_cast<std::uint64_t>(count);
      continue;
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBufferSize));
    const std::span<std::uint8_t> part(buffer.get(), chunk);
    if (HRESULT hr = ReadAll(from_fd, part, from); FAILED(hr)) return hr;
    if (HRESULT hr = WriteAll(to_fd, part, to); FAILED(hr)) return hr;
    from += chunk;
    to += chunk;
  }
  return S_OK;
}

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
