// File I/O primitives of the file store: an owned descriptor, reads and
// writes that go on until done, the copy between two files, and the one
// table from errno to status. Every system call goes through os_calls.h.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "failure_cause.h"
#include "store_settings.h"
#include "wm_runtime.h"

namespace editor {

// Statuses of causes that are not an errno; the errno table is StatusFromErrno.
inline constexpr HRESULT kStatusDirectory = E_ACCESSDENIED;
inline constexpr HRESULT kStatusNotRegular = NS_E_FILE_OPEN_FAILED;
inline constexpr HRESULT kStatusReadOnly = E_ACCESSDENIED;
inline constexpr HRESULT kStatusShortRead = NS_E_FILE_READ;
inline constexpr HRESULT kStatusNoProgress = NS_E_FILE_WRITE;
inline constexpr HRESULT kStatusChanged = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
inline constexpr HRESULT kStatusHardLinks = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
inline constexpr HRESULT kStatusBadName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
inline constexpr HRESULT kStatusLocked = HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
// The new file of a replacement cannot be given the original's owner.
inline constexpr HRESULT kStatusOwnerNotKept = E_ACCESSDENIED;
// Nor a set-user-ID or set-group-ID bit that the system will not set for us.
inline constexpr HRESULT kStatusModeNotKept = E_ACCESSDENIED;
// Nor file capabilities, which only root may set.
inline constexpr HRESULT kStatusCapabilitiesNotKept = E_ACCESSDENIED;
// The file is a mount point (a file bind-mounted over its name): a rename
// cannot replace it.
inline constexpr HRESULT kStatusMountPoint = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
// A file that no run of ours made sits at the temporary name.
inline constexpr HRESULT kStatusTemporaryNameTaken = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
// A write past the file size limit (ulimit -f, or the file system's).
inline constexpr HRESULT kStatusFileTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
// The new file is in place, but the folder that names it could not be
// flushed: a crash may still bring back the old one.
inline constexpr HRESULT kStatusRenameNotDurable = HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED);
// A header written in place stays, but could not be flushed, nor the old
// bytes put back: a crash may still bring back the old one.
inline constexpr HRESULT kStatusWriteNotDurable = HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED);

enum class Operation { kOpen, kRead, kWrite };

// The one table from errno to status. ENOENT at Open is a missing file: the
// caller that opened a folder says where one is missing. Records the cause
// that the errno alone tells (a read-only file system).
HRESULT StatusFromErrno(int error, Operation operation);

// StatusFromErrno of the current errno.
HRESULT LastError(Operation operation);

// Returns `status`, recording `cause` for the shell to word: where one status
// stands for several causes, the call that failed knows which.
inline HRESULT Refused(HRESULT status, runtime::FailureCause cause) {
  runtime::LastFailureCause() = cause;
  return status;
}

// Repeats a call that a signal interrupted before it did anything.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Owns a descriptor: closes it on every early return. Close errors matter only
// where the caller asks through Close().
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();
  // Closes the descriptor held (its close error is not reported) and takes `fd`.
  void reset(int fd);
  // Closes the descriptor held, reporting a failed close.
  HRESULT Close();

 private:
  int fd_;
};

// Reads exactly buffer.size() bytes at offset; kStatusShortRead at the file's end.
HRESULT ReadAll(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Writes all of `data` at offset, continuing after short writes.
HRESULT WriteAll(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Whether an inode-flags call (FS_IOC_GETFLAGS) failed with `error` because
// the file system keeps no such flags, rather than for a fault.
inline bool KeepsNoInodeFlags(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// Copies `length` bytes between two files in constant memory: in the kernel
// where it can, else through a small buffer. Only the source's data is
// copied: its holes stay holes in the destination, which is given its size
// first (or, where the file system cannot set it, by its last byte) and must
// hold nothing in the range yet. `progress`, where set, is told how many
// bytes of `length` are done after each step, and at the end.
HRESULT CopyRange(int from_fd, std::uint64_t from, int to_fd, std::uint64_t to,
                  std::uint64_t length, const runtime::CopyProgress& progress = {});

}  // namespace editor
