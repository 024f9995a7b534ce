#include "media_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "os_calls.h"

namespace editor {
namespace {

// Statuses of causes that are not an errno; the errno table is StatusFromErrno.
constexpr HRESULT kStatusDirectory = E_ACCESSDENIED;
constexpr HRESULT kStatusNotRegular = NS_E_FILE_OPEN_FAILED;
constexpr HRESULT kStatusReadOnly = E_ACCESSDENIED;
constexpr HRESULT kStatusShortRead = NS_E_FILE_READ;
constexpr HRESULT kStatusNoProgress = NS_E_FILE_WRITE;
constexpr HRESULT kStatusChanged = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
constexpr HRESULT kStatusHardLinks = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
constexpr HRESULT kStatusBadName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// Another run may replace the file while we wait for its lock; we follow it a
// few times, then give up.
constexpr int kMaxOpenTries = 8;
constexpr int kMaxTemporaryNames = 64;
constexpr std::size_t kCopyBufferSize = 256 * 1024;
// One call moves at most this much, well within ssize_t.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Temporary files are named ".<name>.asftitle-XXXXXX" beside the file, so a
// leftover from a killed run is recognised and removed by the next Open.
constexpr std::string_view kTemporaryMarker = ".asftitle-";
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr std::string_view kSuffixAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

enum class Operation { kOpen, kRead, kWrite };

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

// The one table from errno to status. `path` names the file for Open.
HRESULT StatusFromErrno(int error, Operation operation, const std::string& path = {}) {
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
        case ENAMETOOLONG:
        case ELOOP:
          return kStatusBadName;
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

HRESULT LastError(Operation operation, const std::string& path = {}) {
  return StatusFromErrno(errno, operation, path);
}

// Repeats a call that a signal interrupted before it did anything.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

std::int64_t MtimeNs(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(status.st_mtim.tv_nsec);
}

FileIdentity IdentityOf(const struct stat& status) {
  return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                      .inode = static_cast<std::uint64_t>(status.st_ino),
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .mtime_ns = MtimeNs(status)};
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Owns a descriptor: closes it on every early return. Close errors matter only
// where the caller asks through Close().
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) os::Active().close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) os::Active().close(fd_);
    fd_ = fd;
  }
  HRESULT Close() {
    if (os::Active().close(release()) != 0) return LastError(Operation::kWrite);
    return S_OK;
  }

 private:
  int fd_;
};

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

// Copies `length` bytes between two files in constant memory: in the kernel
// where it can, else through a small buffer.
HRESULT CopyRange(int from_fd, std::uint64_t from, int to_fd, std::uint64_t to,
                  std::uint64_t length) {
  const os::Calls& sys = os::Active();
  bool in_kernel = true;
  std::unique_ptr<std::uint8_t[]> buffer;
  while (length > 0) {
    if (in_kernel) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxTransfer));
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
      length -= static_cast<std::uint64_t>(count);
      continue;
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferSize));
    const std::span<std::uint8_t> part(buffer.get(), chunk);
    if (HRESULT hr = ReadAll(from_fd, part, from); FAILED(hr)) return hr;
    if (HRESULT hr = WriteAll(to_fd, part, to); FAILED(hr)) return hr;
    from += chunk;
    to += chunk;
    length -= chunk;
  }
  return S_OK;
}

// Gives the new file the old one's extended attributes: tags and ratings
// that other programs keep there (user.*) and access control lists
// (system.posix_acl_*) are the user's data, and a copy that cannot carry
// them is refused. Attributes the system manages for itself (security.*,
// trusted.*) are carried where allowed and otherwise left to the system.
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
    if (sys.fsetxattr(to_fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
      const bool users_data =
          name_view.starts_with("user.") || name_view.starts_with("system.posix_acl_");
      if (users_data) return LastError(Operation::kWrite);
    }
  }
  return S_OK;
}

// Refuses a write when the file changed on disk since we last looked, or the
// path now names another file. `current` receives the file's status.
HRESULT CheckUnchanged(int fd, const std::string& path, const FileIdentity& identity,
                       struct stat* current) {
  const os::Calls& sys = os::Active();
  if (sys.fstat(fd, current) != 0) return LastError(Operation::kWrite);
  const FileIdentity now = IdentityOf(*current);
  if (now.device != identity.device || now.inode != identity.inode || now.size != identity.size ||
      now.mtime_ns != identity.mtime_ns) {
    return kStatusChanged;
  }
  struct stat named {};
  if (sys.fstatat(AT_FDCWD, path.c_str(), &named, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kStatusChanged;
    return LastError(Operation::kWrite);
  }
  if (!SameInode(named, *current)) return kStatusChanged;
  return S_OK;
}

// The real file behind a path: its folder and its name there.
struct RealLocation {
  std::string folder;
  std::string name;
};

HRESULT Resolve(const std::string& path, RealLocation* location) {
  char* resolved = os::Active().realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return kStatusChanged;
    return LastError(Operation::kWrite);
  }
  const std::string real(resolved);
  free(resolved);
  const std::size_t slash = real.rfind('/');
  if (slash == std::string::npos || slash + 1 == real.size()) return E_UNEXPECTED;
  location->folder = slash == 0 ? "/" : real.substr(0, slash);
  location->name = real.substr(slash + 1);
  return S_OK;
}

std::uint64_t NextRandom() {
  // splitmix64 over the time, the process and a counter: names need only be
  // unlikely to collide, and a collision is retried.
  static std::uint64_t counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                    (static_cast<std::uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15u);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// ".<name>.asftitle-": the name is cut where the whole would not fit in a
// folder entry (255 bytes), so the longest names can be replaced too.
std::string TemporaryPrefix(const std::string& name) {
  constexpr std::size_t kMaxEntry = 255;
  constexpr std::size_t kMaxNamePart = kMaxEntry - 1 - kTemporaryMarker.size() - kTemporarySuffixLength;
  std::string prefix = ".";
  prefix.append(name, 0, kMaxNamePart);
  prefix.append(kTemporaryMarker);
  return prefix;
}

std::string TemporaryName(const std::string& name) {
  std::string result = TemporaryPrefix(name);
  std::uint64_t bits = NextRandom();
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) {
    result += kSuffixAlphabet[bits % kSuffixAlphabet.size()];
    bits /= kSuffixAlphabet.size();
  }
  return result;
}

bool IsTemporaryNameFor(std::string_view entry, const std::string& name) {
  const std::string prefix = TemporaryPrefix(name);
  if (entry.size() != prefix.size() + kTemporarySuffixLength || !entry.starts_with(prefix)) {
    return false;
  }
  return entry.substr(prefix.size()).find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

// The new file while it is written: unnamed where the file system allows,
// else under a temporary name that is removed unless the file was renamed.
class TemporaryFile {
 public:
  TemporaryFile(int folder_fd, const std::string& name) : folder_fd_(folder_fd), name_(name) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!temporary_name_.empty()) os::Active().unlinkat(folder_fd_, temporary_name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }
  const std::string& temporary_name() const { return temporary_name_; }
  void Renamed() { temporary_name_.clear(); }

  HRESULT Create() {
    const os::Calls& sys = os::Active();
    const int fd = RetryOnInterrupt(
        [&] { return sys.openat(folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      fd_.reset(fd);
      return S_OK;
    }
    // The file system (or kernel) has no unnamed files: name it from the start.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return LastError(Operation::kWrite);
    for (int attempt = 0; attempt < kMaxTemporaryNames; ++attempt) {
      const std::string candidate = TemporaryName(name_);
      const int named_fd = RetryOnInterrupt([&] {
        return sys.openat(folder_fd_, candidate.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      });
      if (named_fd >= 0) {
        fd_.reset(named_fd);
        temporary_name_ = candidate;
        return S_OK;
      }
      if (errno != EEXIST) return LastError(Operation::kWrite);
    }
    return NS_E_FILE_WRITE;
  }

  // Gives an unnamed file its temporary name, ready to be renamed.
  HRESULT Link() {
    if (!temporary_name_.empty()) return S_OK;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < kMaxTemporaryNames; ++attempt) {
      const std::string candidate = TemporaryName(name_);
      if (os::Active().linkat(AT_FDCWD, self.c_str(), folder_fd_, candidate.c_str(),
                              AT_SYMLINK_FOLLOW) == 0) {
        temporary_name_ = candidate;
        return S_OK;
      }
      if (errno != EEXIST) return LastError(Operation::kWrite);
    }
    return NS_E_FILE_WRITE;
  }

 private:
  int folder_fd_;
  std::string name_;
  std::string temporary_name_;
  Descriptor fd_;
};

}  // namespace

MediaFile::MediaFile(std::string path, int fd, bool writable, FileIdentity identity,
                     std::uint64_t block_size)
    : path_(std::move(path)),
      fd_(fd),
      writable_(writable),
      identity_(identity),
      block_size_(block_size) {}

MediaFile::~MediaFile() {
  if (fd_ >= 0) os::Active().close(fd_);
}

HRESULT MediaFile::Close() {
  if (fd_ < 0) return S_OK;
  const int result = os::Active().close(std::exchange(fd_, -1));
  if (result != 0 && written_) return LastError(Operation::kWrite);
  return S_OK;
}

std::uint64_t MediaFile::size() const { return identity_.size; }

std::uint64_t MediaFile::block_size() const { return block_size_; }

HRESULT MediaFile::Open(const std::string& path, std::unique_ptr<MediaFile>* file) {
  if (file == nullptr) return E_POINTER;
  file->reset();
  if (path.find('\0') != std::string::npos) return kStatusBadName;
  const os::Calls& sys = os::Active();
  // Non-blocking, so that a FIFO or a device is refused without waiting on it.
  constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

  for (int attempt = 0; attempt < kMaxOpenTries; ++attempt) {
    bool writable = true;
    int fd = RetryOnInterrupt([&] { return sys.openat(AT_FDCWD, path.c_str(), O_RDWR | kOpenFlags, 0); });
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      writable = false;
      fd = RetryOnInterrupt([&] { return sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | kOpenFlags, 0); });
    }
    if (fd < 0) return LastError(Operation::kOpen, path);
    Descriptor descriptor(fd);

    struct stat status {};
    if (sys.fstat(fd, &status) != 0) return LastError(Operation::kOpen, path);
    if (S_ISDIR(status.st_mode)) return kStatusDirectory;
    if (!S_ISREG(status.st_mode)) return kStatusNotRegular;
    const int flags = sys.get_status_flags(fd);
    if (flags < 0 || sys.set_status_flags(fd, flags & ~O_NONBLOCK) != 0) {
      return LastError(Operation::kOpen, path);
    }
    if (RetryOnInterrupt([&] { return sys.flock(fd, LOCK_EX); }) != 0) {
      return LastError(Operation::kOpen, path);
    }

    // While we waited for the lock, another run may have put a new file at
    // the path: then edit that one.
    struct stat named {};
    if (sys.fstatat(AT_FDCWD, path.c_str(), &named, 0) != 0) {
      if (errno == ENOENT) continue;
      return LastError(Operation::kOpen, path);
    }
    if (!SameInode(named, status)) continue;
    // Size and time as they are now that no other editor can change them.
    if (sys.fstat(fd, &status) != 0) return LastError(Operation::kOpen, path);

    const std::uint64_t block_size =
        status.st_blksize > 0 ? static_cast<std::uint64_t>(status.st_blksize) : 4096;
    std::unique_ptr<MediaFile> media(
        new MediaFile(path, descriptor.release(), writable, IdentityOf(status), block_size));
    if (writable) media->RemoveLeftovers();
    *file = std::move(media);
    return S_OK;
  }
  return kStatusChanged;
}

// Removes temporary files of this file's name that a killed run left behind.
// We hold the lock of the file the path names, so no other run is using one.
// Best effort: a leftover that stays costs space, not data.
void MediaFile::RemoveLeftovers() const {
  const os::Calls& sys = os::Active();
  RealLocation location;
  if (FAILED(Resolve(path_, &location))) return;
  const int folder_fd =
      sys.openat(AT_FDCWD, location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder_fd < 0) return;
  DIR* folder = sys.fdopendir(folder_fd);
  if (folder == nullptr) {
    sys.close(folder_fd);
    return;
  }
  while (const struct dirent* entry = sys.readdir(folder)) {
    if (!IsTemporaryNameFor(entry->d_name, location.name)) continue;
    struct stat status {};
    if (sys.fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      sys.unlinkat(folder_fd, entry->d_name, 0);
    }
  }
  sys.closedir(folder);
}

HRESULT MediaFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (fd_ < 0) return E_UNEXPECTED;
  if (offset > identity_.size || buffer.size() > identity_.size - offset) return kStatusShortRead;
  return ReadAll(fd_, buffer, offset);
}

HRESULT MediaFile::WriteInPlace(std::span<const std::uint8_t> header) {
  if (fd_ < 0) return E_UNEXPECTED;
  if (!writable_) return kStatusReadOnly;
  if (header.size() > identity_.size) return E_INVALIDARG;
  if (!identity_known_) return kStatusChanged;
  const os::Calls& sys = os::Active();
  struct stat current {};
  if (HRESULT hr = CheckUnchanged(fd_, path_, identity_, &current); FAILED(hr)) return hr;

  // An overwrite that fails halfway would leave a damaged header: keep the
  // old bytes (no larger than the new header) to put them back.
  auto original = std::make_unique_for_overwrite<std::uint8_t[]>(header.size());
  const std::span<std::uint8_t> original_bytes(original.get(), header.size());
  if (HRESULT hr = ReadAll(fd_, original_bytes, 0); FAILED(hr)) return hr;

  written_ = true;
  HRESULT hr = WriteAll(fd_, header, 0);
  if (SUCCEEDED(hr) && RetryOnInterrupt([&] { return sys.fdatasync(fd_); }) != 0) {
    hr = LastError(Operation::kWrite);
  }
  if (FAILED(hr)) {
    if (SUCCEEDED(WriteAll(fd_, original_bytes, 0))) {
      RetryOnInterrupt([&] { return sys.fdatasync(fd_); });
    }
    // The restore changed the time; only a fresh look allows another write.
    identity_known_ = false;
    return hr;
  }

  // Our own write changed the time: remember it so a later write is allowed.
  if (sys.fstat(fd_, &current) == 0) {
    identity_ = IdentityOf(current);
  } else {
    identity_known_ = false;
  }
  return S_OK;
}

HRESULT MediaFile::Replace(std::span<const std::uint8_t> header, std::uint64_t old_header_size) {
  if (fd_ < 0) return E_UNEXPECTED;
  if (!writable_) return kStatusReadOnly;
  if (old_header_size > identity_.size) return E_INVALIDARG;
  const std::uint64_t tail = identity_.size - old_header_size;
  if (header.size() > kMaxOffset - tail) return E_INVALIDARG;
  if (!identity_known_) return kStatusChanged;
  const os::Calls& sys = os::Active();
  struct stat current {};
  if (HRESULT hr = CheckUnchanged(fd_, path_, identity_, &current); FAILED(hr)) return hr;
  // Replacing would cut the other names off the edited file.
  if (current.st_nlink > 1) return kStatusHardLinks;

  // Through a symbolic link, the link stays and the file it names is replaced.
  RealLocation location;
  if (HRESULT hr = Resolve(path_, &location); FAILED(hr)) return hr;
  Descriptor folder(RetryOnInterrupt([&] {
    return sys.openat(AT_FDCWD, location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }));
  if (folder.get() < 0) return LastError(Operation::kWrite);

  TemporaryFile temporary(folder.get(), location.name);
  if (HRESULT hr = temporary.Create(); FAILED(hr)) return hr;
  // Owner first: changing it may clear set-user-ID bits that fchmod then restores.
  // Only root may give a file away; others keep theirs, which is no loss of data.
  if (sys.fchown(temporary.fd(), current.st_uid, current.st_gid) != 0 && errno != EPERM) {
    return LastError(Operation::kWrite);
  }
  if (sys.fchmod(temporary.fd(), current.st_mode & 07777) != 0) return LastError(Operation::kWrite);
  if (HRESULT hr = CopyExtendedAttributes(fd_, temporary.fd()); FAILED(hr)) return hr;
  // When the header grew by whole blocks, the copy starts at the block that
  // holds the old header's end, so both offsets are block-aligned and a file
  // system with shared extents can clone the media instead of copying it.
  // The header, written afterwards, covers the bytes copied before the media.
  const std::uint64_t lead =
      header.size() >= old_header_size && (header.size() - old_header_size) % block_size_ == 0
          ? old_header_size % block_size_
          : 0;
  if (HRESULT hr = CopyRange(fd_, old_header_size - lead, temporary.fd(), header.size() - lead,
                             tail + lead);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = WriteAll(temporary.fd(), header, 0); FAILED(hr)) return hr;
  if (RetryOnInterrupt([&] { return sys.fsync(temporary.fd()); }) != 0) {
    return LastError(Operation::kWrite);
  }
  struct stat written {};
  if (sys.fstat(temporary.fd(), &written) != 0) return LastError(Operation::kWrite);
  // A program that ignores our lock may have written to the file while we
  // copied it: its bytes would be lost by the rename.
  if (HRESULT hr = CheckUnchanged(fd_, path_, identity_, &current); FAILED(hr)) return hr;
  // Locked before it gets the name, so a waiting editor goes on to wait for us.
  if (RetryOnInterrupt([&] { return sys.flock(temporary.fd(), LOCK_EX | LOCK_NB); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = temporary.Link(); FAILED(hr)) return hr;
  if (sys.renameat(folder.get(), temporary.temporary_name().c_str(), folder.get(),
                   location.name.c_str()) != 0) {
    return LastError(Operation::kWrite);
  }
  temporary.Renamed();

  // The new file is in place: from now on this object edits it.
  written_ = true;
  sys.close(std::exchange(fd_, temporary.release()));
  identity_ = IdentityOf(written);
  block_size_ = written.st_blksize > 0 ? static_cast<std::uint64_t>(written.st_blksize) : 4096;

  // Until the folder is synced, a crash may bring back the old file.
  if (RetryOnInterrupt([&] { return sys.fsync(folder.get()); }) != 0) {
    return LastError(Operation::kWrite);
  }
  return folder.Close();
}

}  // namespace editor
