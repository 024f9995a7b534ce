#include "path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <utility>

#include "os_calls.h"

namespace editor {
namespace {

using runtime::FailureCause;

// Symbolic links followed from the name given before giving up, as the
// kernel does for a path.
constexpr int kMaxLinks = 40;

// The status of a failed open of a folder on the way.
HRESULT FolderOpenError(int error) {
  if (error == ENOENT || error == ENOTDIR) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (error == EACCES) return Refused(E_ACCESSDENIED, FailureCause::kFolderNotSearchable);
  return StatusFromErrno(error, Operation::kOpen);
}

// The status of a failed open of `name` in the folder open as `folder_fd`:
// refused access is to the folder where its names cannot even be looked at.
HRESULT FileOpenError(int error, int folder_fd, const std::string& name) {
  if (error != EACCES && error != EPERM) return StatusFromErrno(error, Operation::kOpen);
  struct stat status {};
  const bool searchable =
      os::Active().fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != EACCES;
  return Refused(E_ACCESSDENIED,
                 searchable ? FailureCause::kFileNotReadable : FailureCause::kFolderNotSearchable);
}

// Whether the system forbids following a link that another user owns in a
// shared sticky folder (fs.protected_symlinks reads 1). Asked once.
bool SymlinksProtected() {
  static const bool kProtected = [] {
    const os::Calls& sys = os::Active();
    const Descriptor setting(RetryOnInterrupt([&] {
      return sys.openat(AT_FDCWD, "/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC, 0);
    }));
    char value = '0';
    return setting.is_open() && sys.pread(setting.get(), &value, 1, 0) == 1 && value == '1';
  }();
  return kProtected;
}

// The rule the kernel applies to a link it follows, applied to the link
// `name` in the folder `folder_fd` that we follow by hand: in a sticky
// folder that all may write (/tmp), a link is followed only where it is the
// caller's or the folder owner's, so that another user's link cannot send
// the caller to a file of that user's choosing.
HRESULT CheckLinkMayBeFollowed(int folder_fd, const std::string& name) {
  if (!SymlinksProtected()) return S_OK;
  const os::Calls& sys = os::Active();
  struct stat folder {};
  struct stat link {};
  if (sys.fstat(folder_fd, &folder) != 0 ||
      sys.fstatat(folder_fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return LastError(Operation::kOpen);
  }
  const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (!shared || link.st_uid == sys.geteuid() || link.st_uid == folder.st_uid) return S_OK;
  return Refused(E_ACCESSDENIED, FailureCause::kProtectedLink);
}

}  // namespace

PathParts SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash + 1 == path.size() ? "." : path.substr(slash + 1);
  return {std::move(folder), std::move(name)};
}

HRESULT OpenFolderOf(int from_fd, const std::string& path, Descriptor* folder, std::string* name) {
  PathParts parts = SplitPath(path);
  const int fd = RetryOnInterrupt([&] {
    return os::Active().openat(from_fd, parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  });
  const int error = errno;
  name->swap(parts.name);
  if (fd < 0) {
    // A path that ends in a slash names the folder opened: missing, it is
    // the file that is missing where the folder above it is there.
    if (error == ENOENT && *name == ".") {
      Descriptor above;
      std::string unused;
      if (SUCCEEDED(OpenFolderOf(from_fd, parts.folder, &above, &unused))) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      }
    }
    return FolderOpenError(error);
  }
  folder->reset(fd);
  return S_OK;
}

HRESULT ReadLink(int folder_fd, const std::string& name, std::string* target) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length =
      os::Active().readlinkat(folder_fd, name.c_str(), buffer.data(), buffer.size());
  // Not a link any more: the name changed under us.
  if (length < 0 && errno == EINVAL) return kStatusChanged;
  if (length < 0) return LastError(Operation::kOpen);
  if (static_cast<std::size_t>(length) >= buffer.size()) return kStatusBadName;
  buffer.resize(static_cast<std::size_t>(length));
  *target = std::move(buffer);
  return S_OK;
}

HRESULT OpenInFolder(const std::string& path, Descriptor* folder, std::string* name,
                     Descriptor* file) {
  const os::Calls& sys = os::Active();
  constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::string target = path;
  Descriptor from;
  for (int links = 0;; ++links) {
    Descriptor here;
    if (HRESULT hr = OpenFolderOf(from.is_open() ? from.get() : AT_FDCWD, target, &here, name);
        FAILED(hr)) {
      return hr;
    }
    const int fd =
        RetryOnInterrupt([&] { return sys.openat(here.get(), name->c_str(), kOpenFlags, 0); });
    if (fd >= 0) {
      folder->reset(here.release());
      file->reset(fd);
      return S_OK;
    }
    if (errno != ELOOP || links == kMaxLinks) return FileOpenError(errno, here.get(), *name);
    if (HRESULT hr = CheckLinkMayBeFollowed(here.get(), *name); FAILED(hr)) return hr;
    // What the kernel finds at the link is no regular file: refused as
    // such, also where no path leads there (/dev/stdin's /proc/self/fd/0
    // reads "pipe:[...]" for a pipe).
    struct stat found {};
    if (sys.fstatat(here.get(), name->c_str(), &found, 0) == 0 && !S_ISREG(found.st_mode) &&
        !S_ISDIR(found.st_mode)) {
      return kStatusNotRegular;
    }
    if (HRESULT hr = ReadLink(here.get(), *name, &target); FAILED(hr)) return hr;
    from.reset(here.release());
  }
}

}  // namespace editor
