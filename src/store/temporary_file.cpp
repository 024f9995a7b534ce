#include "temporary_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attribute_copy.h"
#include "failure_cause.h"
#include "os_calls.h"

namespace editor {
namespace {

constexpr std::string_view kTemporaryPrefix = ".asftitle-";
// The prefix of a cut and hashed name: no name under kTemporaryPrefix can
// take the form of one, so a file's temporary name is never another's.
constexpr std::string_view kHashedPrefix = ".asftitle#";
static_assert(kHashedPrefix.size() == kTemporaryPrefix.size());
// A backup's prefixes: no temporary name takes either form.
constexpr std::string_view kBackupPrefix = ".asftitle~";
constexpr std::string_view kHashedBackupPrefix = ".asftitle=";
// The longest name a folder entry takes (NAME_MAX), in bytes.
constexpr std::size_t kLongestName = 255;
// Where an unnamed file is found to give it a name.
constexpr const char* kOwnDescriptors = "/proc/self/fd";

// The path of this process's descriptor `fd` there.
std::string DescriptorPath(int fd) {
  return std::string(kOwnDescriptors) + "/" + std::to_string(fd);
}

// FNV-1a, 64 bits, as 16 hex digits: stable across runs and machines.
std::string HashOf(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex(16, '0');
  for (std::size_t i = hex.size(); i-- > 0; hash >>= 4) hex[i] = kDigits[hash & 0xF];
  return hex;
}

// Whether the file open as `fd` is one that a run of ours made: see the
// header. Anything else at our name is the user's and stays.
bool IsOurs(int fd) {
  const os::Calls& sys = os::Active();
  struct stat status {};
  if (sys.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return false;
  }
  if (status.st_size == 0) return true;  // holds nothing: killed before it was written
  if (sys.fgetxattr(fd, kTemporaryMark, nullptr, 0) >= 0) return true;
  return errno == ENOTSUP;  // no extended attributes here: the name is all there is
}

// The status of a failed creation or naming of the temporary file: a file
// already there is not one of ours (the write removed ours, under the
// file's exclusive lock).
HRESULT NamingError(int folder_fd, const std::string& temporary_name) {
  if (errno == EACCES || errno == EPERM) {
    return Refused(E_ACCESSDENIED, runtime::FailureCause::kFolderNotWritable);
  }
  if (errno != EEXIST) return LastError(Operation::kWrite);
  const os::Calls& sys = os::Active();
  struct stat taken {};
  if (sys.fstatat(folder_fd, temporary_name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    return Refused(kStatusTemporaryNameTaken,
                   taken.st_uid == sys.geteuid()
                       ? runtime::FailureCause::kOwnFileAtTemporaryName
                       : runtime::FailureCause::kOthersFileAtTemporaryName);
  }
  return kStatusTemporaryNameTaken;
}

// `prefix` NAME `suffix`, or, where that would be longer than a name may
// be, `hashed_prefix`, NAME cut, "-", a hash of NAME, then `suffix`.
std::string NameBeside(const std::string& name, std::string_view prefix,
                       std::string_view hashed_prefix, std::string_view suffix) {
  if (prefix.size() + name.size() + suffix.size() <= kLongestName) {
    return std::string(prefix) + name + std::string(suffix);
  }
  const std::string hash = HashOf(name);
  std::size_t kept = kLongestName - hashed_prefix.size() - 1 - hash.size() - suffix.size();
  // Not inside a UTF-8 character: file systems that keep names as Unicode
  // refuse a cut one.
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  return std::string(hashed_prefix) + name.substr(0, kept) + "-" + hash + std::string(suffix);
}

}  // namespace

std::string TemporaryNameOf(const std::string& name) {
  return NameBeside(name, kTemporaryPrefix, kHashedPrefix, {});
}

std::string BackupNameOf(const std::string& name, std::uint64_t inode) {
  std::string suffix = "~";
  suffix += std::to_string(inode);
  return NameBeside(name, kBackupPrefix, kHashedBackupPrefix, suffix);
}

void RemoveLeftoverTemporaryFile(int folder_fd, const std::string& name) {
  const os::Calls& sys = os::Active();
  const std::string temporary_name = TemporaryNameOf(name);
  // Non-blocking and not following links: whatever sits there is only looked at.
  const Descriptor leftover(RetryOnInterrupt([&] {
    return sys.openat(folder_fd, temporary_name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  }));
  if (leftover.is_open() && IsOurs(leftover.get())) {
    sys.unlinkat(folder_fd, temporary_name.c_str(), 0);
  }
}

TemporaryFile::~TemporaryFile() {
  // Only while the name holds our file: what another put there stays.
  if (named_ && NameHoldsOurFile() == S_OK) {
    os::Active().unlinkat(folder_fd_, temporary_name_.c_str(), 0);
  }
}

HRESULT TemporaryFile::NameHoldsOurFile() const {
  const os::Calls& sys = os::Active();
  struct stat ours {};
  struct stat named {};
  if (sys.fstat(fd_.get(), &ours) != 0) return LastError(Operation::kWrite);
  if (sys.fstatat(folder_fd_, temporary_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? S_FALSE : LastError(Operation::kWrite);
  }
  return named.st_dev == ours.st_dev && named.st_ino == ours.st_ino ? S_OK : S_FALSE;
}

// Marks the new file as ours, so that the next run removes it should this
// one be killed while it has a name. The mark is set after the copied
// attributes and holds no value, so it never takes their room; where none
// is left for it, or the file system keeps no extended attributes, the file
// goes unmarked (a leftover of a killed run then stays: space, not data).
HRESULT TemporaryFile::Mark() {
  if (os::Active().fsetxattr(fd_.get(), kTemporaryMark, "", 0, 0) == 0) return S_OK;
  if (errno == ENOTSUP || errno == ENOSPC || errno == E2BIG) return S_OK;
  return LastError(Operation::kWrite);
}

HRESULT TemporaryFile::Create(const struct stat& original, int original_fd) {
  const os::Calls& sys = os::Active();
  // An unnamed file gets its name through /proc/self/fd; without /proc (a
  // chroot, a minimal container) it is named from the start, as where the
  // file system (or kernel) has no unnamed files. The folder's descriptor
  // shows whether the way is open.
  const std::string folder_there = DescriptorPath(folder_fd_);
  struct stat folder_status {};
  bool unnamed_allowed = true;
  if (sys.fstatat(AT_FDCWD, folder_there.c_str(), &folder_status, 0) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return LastError(Operation::kWrite);
    unnamed_allowed = false;
  }
  int fd = -1;
  if (unnamed_allowed) {
    fd = RetryOnInterrupt(
        [&] { return sys.openat(folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return NamingError(folder_fd_, temporary_name_);
    }
  }
  if (fd >= 0) {
    fd_.reset(fd);
  } else {
    const int named_fd = RetryOnInterrupt([&] {
      return sys.openat(folder_fd_, temporary_name_.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (named_fd < 0) return NamingError(folder_fd_, temporary_name_);
    fd_.reset(named_fd);
    named_ = true;
  }
  if (HRESULT hr = CopyAttributes(original, original_fd, fd_.get()); FAILED(hr)) {
    // A backup gives the file no new owner: its refusal says what it is.
    if (backup_ && runtime::LastFailureCause() == runtime::FailureCause::kOwnerNotKept) {
      runtime::LastFailureCause() = runtime::FailureCause::kBackupOwnerNotKept;
    }
    return hr;
  }
  if (HRESULT hr = Mark(); FAILED(hr)) return hr;
  // A named file's mark must be durable before any of its data is: a power
  // loss could otherwise leave a file that holds data and no mark. (An
  // unnamed one is synced with its data before it gets a name.)
  if (named_ && RetryOnInterrupt([&] { return sys.fsync(fd_.get()); }) != 0) {
    return LastError(Operation::kWrite);
  }
  return S_OK;
}

HRESULT TemporaryFile::Name() {
  const os::Calls& sys = os::Active();
  // Locked before it gets the name, so a waiting editor goes on to wait for us.
  if (RetryOnInterrupt([&] { return sys.flock(fd_.get(), LOCK_EX | LOCK_NB); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (!named_) {
    if (sys.linkat(AT_FDCWD, DescriptorPath(fd_.get()).c_str(), folder_fd_, temporary_name_.c_str(),
                   AT_SYMLINK_FOLLOW) != 0) {
      return NamingError(folder_fd_, temporary_name_);
    }
    named_ = true;
  }
  // Another program (or a run of an older version on another file) may have
  // removed our file from the name and put its own there: renaming that
  // would put another file's bytes in place of the one edited.
  const HRESULT ours = NameHoldsOurFile();
  if (ours == S_FALSE) named_ = false;  // not ours to remove
  if (ours != S_OK) return FAILED(ours) ? ours : kStatusChanged;
  return S_OK;
}

HRESULT TemporaryFile::RenameOverOriginal() {
  const os::Calls& sys = os::Active();
  if (sys.renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, name_.c_str()) != 0) {
    // EBUSY: the file is a mount point (a file bind-mounted there).
    if (errno == EBUSY) return Refused(kStatusMountPoint, runtime::FailureCause::kMountPoint);
    return LastError(Operation::kWrite);
  }
  named_ = false;  // it is the file's name now: nothing to remove
  // Until the folder is synced, a crash may bring back the old file, and the
  // new one under the temporary name: it keeps its mark until then. A
  // folder the user may not read (a drop box) cannot be opened to be
  // synced: the whole file system that holds it is.
  const int synced = folder_readable_ ? RetryOnInterrupt([&] { return sys.fsync(folder_fd_); })
                                      : sys.syncfs(fd_.get());
  if (synced != 0) return kStatusRenameNotDurable;
  // The mark has done its work; a kill before this leaves it on the file,
  // where it is never looked at (nor carried by a later replacement).
  sys.fremovexattr(fd_.get(), kTemporaryMark);
  return S_OK;
}

}  // namespace editor
