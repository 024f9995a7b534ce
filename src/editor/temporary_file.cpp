#include "temporary_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "os_calls.h"

namespace editor {
namespace {

// Whether the file open as `fd` is one that a run of ours made: see the
// header. Anything else at our name is the user's and stays.
bool IsOurs(int fd) {
  const os::Calls& sys = os::Active();
  struct stat status {};
  if (sys.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return false;
  }
  if (status.st_size == 0) return true;  // holds nothing: killed before it was marked
  if (sys.fgetxattr(fd, kTemporaryMark, nullptr, 0) >= 0) return true;
  return errno == ENOTSUP;  // no extended attributes here: the name is all there is
}

}  // namespace

std::string TemporaryNameOf(ino_t inode) { return ".asftitle-" + std::to_string(inode); }

void RemoveLeftoverTemporaryFile(int folder_fd, ino_t inode) {
  const os::Calls& sys = os::Active();
  const std::string name = TemporaryNameOf(inode);
  // Non-blocking and not following links: whatever sits there is only looked at.
  const Descriptor leftover(RetryOnInterrupt([&] {
    return sys.openat(folder_fd, name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  }));
  if (leftover.is_open() && IsOurs(leftover.get())) sys.unlinkat(folder_fd, name.c_str(), 0);
}

TemporaryFile::~TemporaryFile() {
  if (named_) os::Active().unlinkat(folder_fd_, temporary_name_.c_str(), 0);
}

// Marks the new file as ours, so that the next run removes it should this
// one be killed while it has a name. A file system without extended
// attributes has no mark to give.
HRESULT TemporaryFile::Mark() {
  const std::string value = name_;
  if (os::Active().fsetxattr(fd_.get(), kTemporaryMark, value.data(), value.size(), 0) != 0 &&
      errno != ENOTSUP) {
    return LastError(Operation::kWrite);
  }
  return S_OK;
}

HRESULT TemporaryFile::Create() {
  const os::Calls& sys = os::Active();
  const int fd = RetryOnInterrupt(
      [&] { return sys.openat(folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd >= 0) {
    fd_.reset(fd);
    return Mark();
  }
  // The file system (or kernel) has no unnamed files: name it from the start.
  // A file already at the name is not ours (Open removed ours): it stays.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return LastError(Operation::kWrite);
  const int named_fd = RetryOnInterrupt([&] {
    return sys.openat(folder_fd_, temporary_name_.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (named_fd < 0) return LastError(Operation::kWrite);
  fd_.reset(named_fd);
  named_ = true;
  return Mark();
}

HRESULT TemporaryFile::RenameOverOriginal() {
  const os::Calls& sys = os::Active();
  // Locked before it gets the name, so a waiting editor goes on to wait for us.
  if (RetryOnInterrupt([&] { return sys.flock(fd_.get(), LOCK_EX | LOCK_NB); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (!named_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (sys.linkat(AT_FDCWD, self.c_str(), folder_fd_, temporary_name_.c_str(),
                   AT_SYMLINK_FOLLOW) != 0) {
      return LastError(Operation::kWrite);
    }
    named_ = true;
  }
  if (sys.renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, name_.c_str()) != 0) {
    return LastError(Operation::kWrite);
  }
  named_ = false;  // it is the file's name now: nothing to remove
  // The mark has done its work; a kill before this leaves it on the file,
  // where it is never looked at.
  sys.fremovexattr(fd_.get(), kTemporaryMark);
  return S_OK;
}

}  // namespace editor
