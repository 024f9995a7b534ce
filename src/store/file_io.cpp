#include "file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "os_calls.h"

namespace editor {
namespace {

constexpr std::size_t kCopyBufferSize = 256 * 1024;
// One call moves at most this much, well within ssize_t.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// One step of a copy that tells its progress: a few a second on a slow disk.
constexpr std::size_t kProgressStep = std::size_t{32} << 20;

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

HRESULT StatusFromErrno(int error, Operation operation) {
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
          return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        case ENOTDIR:
          return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM:
          return E_ACCESSDENIED;
        case EISDIR:
          return Refused(kStatusDirectory, runtime::FailureCause::kFolder);
        default:
          return NS_E_FILE_OPEN_FAILED;
      }
    case Operation::kRead:
      return NS_E_FILE_READ;
    case Operation::kWrite:
      switch (error) {
        case ENOSPC:
        case EDQUOT:
          return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        case EFBIG:
          return kStatusFileTooLarge;
        case EROFS:
          return Refused(E_ACCESSDENIED, runtime::FailureCause::kReadOnlyFileSystem);
        case EACCES:
        case EPERM:
          return E_ACCESSDENIED;
        default:
          return NS_E_FILE_WRITE;
      }
  }
  return E_UNEXPECTED;
}

HRESULT LastError(Operation operation) { return StatusFromErrno(errno, operation); }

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
                  std::uint64_t length, const runtime::CopyProgress& progress) {
  const os::Calls& sys = os::Active();
  const std::uint64_t start = from;
  const std::uint64_t end = from + length;
  const std::size_t kernel_step = progress ? kProgressStep : kMaxTransfer;
  const std::uint64_t to_end = to + length;
  // FAT through FUSE refuses to set a file's size (EPERM) but takes writes
  // past its end: the destination, empty, then gets its size from the last
  // byte (below).
  bool sized = true;
  if (RetryOnInterrupt([&] { return sys.ftruncate(to_fd, static_cast<off_t>(to_end)); }) != 0) {
    if (errno != EPERM) return LastError(Operation::kWrite);
    sized = false;
  }
  bool in_kernel = true;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint64_t data_end = from;  // the end of the stretch of data being copied
  while (from < end) {
    if (progress) progress(from - start, length);
    if (from == data_end) {
      std::uint64_t data = 0;
      if (HRESULT hr = NextData(from_fd, from, end, &data, &data_end); FAILED(hr)) return hr;
      to += data - from;
      from = data;
      if (from == end) break;
    }
    const std::uint64_t left = data_end - from;
    if (in_kernel) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kernel_step));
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
  if (progress) progress(length, length);
  if (sized || to_end == 0) return S_OK;
  // A hole at the source's end was not written: a zero byte gives the size.
  struct stat status {};
  if (sys.fstat(to_fd, &status) != 0) return LastError(Operation::kWrite);
  if (static_cast<std::uint64_t>(status.st_size) >= to_end) return S_OK;
  constexpr std::uint8_t kZero[1] = {0};
  return WriteAll(to_fd, kZero, to_end - 1);
}

}  // namespace editor
