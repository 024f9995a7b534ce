#include "media_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <limits>
#include <thread>
#include <utility>

#include "attribute_copy.h"
#include "os_calls.h"
#include "temporary_file.h"

namespace editor {
namespace {

// Another run may replace the file while we wait for its lock; we follow it a
// few times, then give up.
constexpr int kMaxOpenTries = 8;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// The block size assumed when the file system gives none, or one no
// header should be grown by.
constexpr std::uint64_t kFallbackBlockSize = 4096;

using Deadline = std::chrono::steady_clock::time_point;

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

// The file system's preferred block size where it is a power of two from
// 512 bytes to 64 KiB.
std::uint64_t BlockSizeOf(const struct stat& status) {
  const auto size = static_cast<std::uint64_t>(status.st_blksize);
  const bool sensible = size >= 512 && size <= 64 * 1024 && std::has_single_bit(size);
  return sensible ? size : kFallbackBlockSize;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file read-write where allowed and wanted, else read-only.
// Non-blocking, so that a FIFO or a device is refused without waiting on it.
HRESULT OpenReadWriteOrReadOnly(const std::string& path, bool read_only, Descriptor* file,
                                bool* writable) {
  const os::Calls& sys = os::Active();
  constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  *writable = !read_only;
  int fd = -1;
  if (!read_only) {
    fd = RetryOnInterrupt([&] { return sys.openat(AT_FDCWD, path.c_str(), O_RDWR | kOpenFlags, 0); });
  }
  if (read_only || (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))) {
    *writable = false;
    fd = RetryOnInterrupt([&] { return sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | kOpenFlags, 0); });
  }
  if (fd < 0) return LastError(Operation::kOpen, path);
  file->reset(fd);
  return S_OK;
}

// Takes the file's exclusive lock, waiting for another holder to let go until
// `deadline`. Polls rather than blocks: a blocking wait cannot be bounded,
// and a run that was stopped holds its lock forever.
HRESULT WaitForLock(int fd, const std::string& path, Deadline deadline) {
  using namespace std::chrono_literals;
  const os::Calls& sys = os::Active();
  // Short pauses first, as another run holds the lock for milliseconds.
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    if (RetryOnInterrupt([&] { return sys.flock(fd, LOCK_EX | LOCK_NB); }) == 0) return S_OK;
    if (errno != EWOULDBLOCK) return LastError(Operation::kOpen, path);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return kStatusLocked;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::milliseconds>(pause * 2, 100ms);
  }
}

// Accepts only a regular file, makes its reads blocking again and waits for
// its exclusive lock until `deadline`. `status` receives the file's status
// from before the wait.
HRESULT LockRegularFile(int fd, const std::string& path, Deadline deadline, struct stat* status) {
  const os::Calls& sys = os::Active();
  if (sys.fstat(fd, status) != 0) return LastError(Operation::kOpen, path);
  if (S_ISDIR(status->st_mode)) return kStatusDirectory;
  if (!S_ISREG(status->st_mode)) return kStatusNotRegular;
  const int flags = sys.get_status_flags(fd);
  if (flags < 0 || sys.set_status_flags(fd, flags & ~O_NONBLOCK) != 0) {
    return LastError(Operation::kOpen, path);
  }
  return WaitForLock(fd, path, deadline);
}

// Refuses a write when the file changed on disk since we last looked, or the
// path now names another file. `current` receives the file's status.
HRESULT CheckUnchanged(int fd, const std::string& path, const FileIdentity& identity,
                       struct stat* current) {
  const os::Calls& sys = os::Active();
  if (sys.fstat(fd, current) != 0) return LastError(Operation::kWrite);
  if (IdentityOf(*current) != identity) return kStatusChanged;
  struct stat named {};
  if (sys.fstatat(AT_FDCWD, path.c_str(), &named, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kStatusChanged;
    return LastError(Operation::kWrite);
  }
  if (!SameInode(named, *current)) return kStatusChanged;
  return S_OK;
}

// Refuses a write when the file no longer starts with `expected`, the bytes
// the edit was made from: another program may have changed them within one
// tick of a coarse clock, leaving size and time as they were. Compares in
// pieces, so a large header is not held twice.
HRESULT CheckStartUnchanged(int fd, std::span<const std::uint8_t> expected) {
  constexpr std::size_t kPieceSize = 64 * 1024;
  const auto piece =
      std::make_unique_for_overwrite<std::uint8_t[]>(std::min(kPieceSize, expected.size()));
  for (std::size_t at = 0; at < expected.size(); at += kPieceSize) {
    const auto part = expected.subspan(at, std::min(kPieceSize, expected.size() - at));
    const std::span<std::uint8_t> current(piece.get(), part.size());
    if (HRESULT hr = ReadAll(fd, current, at); FAILED(hr)) return hr;
    if (!std::equal(part.begin(), part.end(), current.begin())) return kStatusChanged;
  }
  return S_OK;
}

// Both staleness checks: the file's identity, then its first bytes.
HRESULT CheckUnchanged(int fd, const std::string& path, const FileIdentity& identity,
                       std::span<const std::uint8_t> expected, struct stat* current) {
  if (HRESULT hr = CheckUnchanged(fd, path, identity, current); FAILED(hr)) return hr;
  return CheckStartUnchanged(fd, expected);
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

// Removes what a killed run left beside the file that `path` names (through
// a symbolic link, beside its target). Best effort.
void RemoveLeftoverBeside(const std::string& path) {
  RealLocation location;
  if (FAILED(Resolve(path, &location))) return;
  RemoveLeftoverTemporaryFile(location.folder, location.name);
}

// Refuses a replacement in a folder whose names cannot be removed or
// replaced (append-only or immutable), before the new file gets a name
// there: it could be renamed neither over the file nor away again.
HRESULT CheckFolderTakesRenames(int folder_fd) {
  int flags = 0;
  if (os::Active().get_inode_flags(folder_fd, &flags) != 0) {
    // A file system without inode flags has none to forbid it.
    if (KeepsNoInodeFlags(errno)) return S_OK;
    return LastError(Operation::kWrite);
  }
  if ((flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) return E_ACCESSDENIED;
  return S_OK;
}

}  // namespace

MediaFile::MediaFile(std::string path, Descriptor fd, bool writable, FileIdentity identity,
                     std::uint64_t block_size)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      writable_(writable),
      identity_(identity),
      block_size_(block_size) {}

MediaFile::~MediaFile() = default;

HRESULT MediaFile::Close() {
  if (!fd_.is_open()) return S_OK;
  const HRESULT hr = fd_.Close();
  return written_ ? hr : S_OK;
}

std::uint64_t MediaFile::size() const { return identity_.size; }

std::uint64_t MediaFile::block_size() const { return block_size_; }

HRESULT MediaFile::Open(const std::string& path, std::unique_ptr<MediaFile>* file,
                        bool read_only) {
  if (file == nullptr) return E_POINTER;
  file->reset();
  if (path.find('\0') != std::string::npos) return kStatusBadName;
  const os::Calls& sys = os::Active();
  // One wait for the lock, however often the file is replaced meanwhile.
  const Deadline deadline = std::chrono::steady_clock::now() + os::ActiveLimits().lock_wait;

  for (int attempt = 0; attempt < kMaxOpenTries; ++attempt) {
    Descriptor descriptor;
    bool writable = false;
    if (HRESULT hr = OpenReadWriteOrReadOnly(path, read_only, &descriptor, &writable); FAILED(hr)) return hr;
    const int fd = descriptor.get();
    struct stat status {};
    if (HRESULT hr = LockRegularFile(fd, path, deadline, &status); FAILED(hr)) return hr;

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

    std::unique_ptr<MediaFile> media(new MediaFile(path, std::move(descriptor), writable,
                                                   IdentityOf(status), BlockSizeOf(status)));
    // We hold the lock of the file the path names, so no other run is using
    // its temporary file.
    if (writable) RemoveLeftoverBeside(path);
    *file = std::move(media);
    return S_OK;
  }
  return kStatusChanged;
}

HRESULT MediaFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (!fd_.is_open()) return E_UNEXPECTED;
  if (offset > identity_.size || buffer.size() > identity_.size - offset) return kStatusShortRead;
  return ReadAll(fd_.get(), buffer, offset);
}

HRESULT MediaFile::WriteInPlace(std::span<const std::uint8_t> header,
                                std::span<const std::uint8_t> old_header,
                                std::uint64_t changed_begin, std::uint64_t changed_end) {
  if (!fd_.is_open()) return E_UNEXPECTED;
  if (!writable_) return kStatusReadOnly;
  if (header.size() != old_header.size() || header.size() > identity_.size) return E_INVALIDARG;
  if (!identity_known_) return kStatusChanged;
  const os::Calls& sys = os::Active();
  const int fd = fd_.get();
  struct stat current {};
  if (HRESULT hr = CheckUnchanged(fd, path_, identity_, old_header, &current); FAILED(hr)) {
    return hr;
  }

  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(changed_end, header.size()));
  const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(changed_begin, end));
  const auto changed = header.subspan(begin, end - begin);
  written_ = true;
  HRESULT hr = WriteAll(fd, changed, begin);
  if (SUCCEEDED(hr) && RetryOnInterrupt([&] { return sys.fdatasync(fd); }) != 0) {
    hr = LastError(Operation::kWrite);
  }
  if (FAILED(hr)) {
    // A write that failed halfway would leave a damaged header: the old
    // bytes, just checked to be the file's, go back.
    if (SUCCEEDED(WriteAll(fd, old_header.subspan(begin, end - begin), begin))) {
      RetryOnInterrupt([&] { return sys.fdatasync(fd); });
    }
    // The restore changed the time; only a fresh look allows another write.
    identity_known_ = false;
    return hr;
  }

  // Our own write changed the time: remember it so a later write is allowed.
  if (sys.fstat(fd, &current) == 0) {
    identity_ = IdentityOf(current);
  } else {
    identity_known_ = false;
  }
  return S_OK;
}

HRESULT MediaFile::Replace(std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> old_header) {
  const std::uint64_t old_header_size = old_header.size();
  if (!fd_.is_open()) return E_UNEXPECTED;
  if (!writable_) return kStatusReadOnly;
  if (old_header_size > identity_.size) return E_INVALIDARG;
  if (header.size() > kMaxOffset - (identity_.size - old_header_size)) return E_INVALIDARG;
  if (!identity_known_) return kStatusChanged;
  struct stat current {};
  if (HRESULT hr = CheckUnchanged(fd_.get(), path_, identity_, &current); FAILED(hr)) return hr;
  // Replacing would cut the other names off the edited file.
  if (current.st_nlink > 1) return kStatusHardLinks;

  // Through a symbolic link, the link stays and the file it names is replaced.
  RealLocation location;
  if (HRESULT hr = Resolve(path_, &location); FAILED(hr)) return hr;
  Descriptor folder;
  if (HRESULT hr = OpenFolder(location.folder, &folder); FAILED(hr)) return hr;
  if (HRESULT hr = CheckFolderTakesRenames(folder.get()); FAILED(hr)) return hr;

  TemporaryFile temporary(folder.get(), location.name);
  if (HRESULT hr = temporary.Create(current, fd_.get()); FAILED(hr)) return hr;
  struct stat written {};
  if (HRESULT hr = WriteNewFile(temporary.fd(), header, old_header_size, current, &written); FAILED(hr)) {
    return hr;
  }
  // A program that ignores our lock may have written to the file since it
  // was read: its bytes would be lost by the rename.
  if (HRESULT hr = CheckUnchanged(fd_.get(), path_, identity_, old_header, &current); FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = temporary.RenameOverOriginal(); FAILED(hr)) return hr;

  GoOnWith(Descriptor(temporary.release()), written);
  return folder.Close();
}

// Writes the new file: `header`, then this file's bytes after its old header
// (`old_header_size` bytes), given what writes clear of this file's attributes
// (`original`: its status) and made durable. `written` receives the new
// file's status.
HRESULT MediaFile::WriteNewFile(int to_fd, std::span<const std::uint8_t> header,
                                std::uint64_t old_header_size, const struct stat& original,
                                struct stat* written) const {
  const os::Calls& sys = os::Active();
  const std::uint64_t tail = identity_.size - old_header_size;
  // When the header grew by whole blocks, the copy starts at the block that
  // holds the old header's end, so both offsets are block-aligned and a file
  // system with shared extents can clone the media instead of copying it.
  // The header, written afterwards, covers the bytes copied before the media.
  const std::uint64_t lead =
      header.size() >= old_header_size && (header.size() - old_header_size) % block_size_ == 0
          ? old_header_size % block_size_
          : 0;
  if (HRESULT hr = CopyRange(fd_.get(), old_header_size - lead, to_fd, header.size() - lead,
                             tail + lead);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = WriteAll(to_fd, header, 0); FAILED(hr)) return hr;
  if (HRESULT hr = CopyWhatWritesClear(original, fd_.get(), to_fd); FAILED(hr)) return hr;
  if (RetryOnInterrupt([&] { return sys.fsync(to_fd); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (sys.fstat(to_fd, written) != 0) return LastError(Operation::kWrite);
  return S_OK;
}

// The new file is in place: from now on this object edits it.
void MediaFile::GoOnWith(Descriptor new_file, const struct stat& status) {
  written_ = true;
  fd_.reset(new_file.release());
  identity_ = IdentityOf(status);
  block_size_ = BlockSizeOf(status);
}

}  // namespace editor
