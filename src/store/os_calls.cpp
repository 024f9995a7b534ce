/*
 * Binds the file store's table of system calls to the C library and the kernel, and holds the one
 * table and the one set of waits the store goes through. SystemCalls fills the table with library
 * calls, or thin wrappers where a declaration differs. Active and ActiveLimits return
 * function-local statics built on first use, so a test that edits them changes what every later
 * call does. Small helpers answer who the process is: its capabilities, groups and file size
 * limit.
 */
#include "os_calls.h"

#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <stdio.h>  // renameat
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace editor::os {
namespace {

// The table's copy_file_range takes off_t pointers while the library takes off64_t ones; they are
// forwarded unchanged only because the two types are the same.
static_assert(std::is_same_v<off_t, off64_t>, "copy_file_range takes 64-bit offsets");

// Plain wrappers where the C library's declaration differs from the table's
// (variadic, or a different offset type name).
int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}
ssize_t CopyFileRange(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                      std::size_t count, unsigned int flags) {
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, count, flags);
}
int GetStatusFlags(int fd) { return ::fcntl(fd, F_GETFL); }
int SetStatusFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
// The kernel reads and writes an int, whatever the request's declared type.
int GetInodeFlags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
// The ioctl needs a pointer, so the flags are passed as the address of this function's own copy.
int SetInodeFlags(int fd, int flags) { return ::ioctl(fd, FS_IOC_SETFLAGS, &flags); }
int GetInodeGeneration(int fd, int* generation) {
  return ::ioctl(fd, FS_IOC_GETVERSION, generation);
}
int Fstatx(int fd, unsigned int mask, struct statx* status) {
  // An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, a folder opened
  // O_PATH included.
  return ::statx(fd, "", AT_EMPTY_PATH, mask, status);
}

// The C library has no wrapper for capget; a failure reads as not having it.
bool HasCapability(int capability) {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Each data word holds 32 capabilities: capability 33 is bit 1 of word 1. A capability past the
  // words the kernel returned reads as absent.
  const unsigned word = static_cast<unsigned>(capability) / 32;
  return word < _LINUX_CAPABILITY_U32S_3 && (data[word].effective >> (capability % 32) & 1u) != 0;
}

bool InGroup(gid_t group) {
  if (::getegid() == group) return true;
  // The first call only counts. The list can change before the second call, which then lists fewer
  // or fails (-1, read as not in the group).
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int listed = ::getgroups(count, groups.data());
  return listed > 0 && std::find(groups.begin(), groups.begin() + listed, group) !=
                           groups.begin() + listed;
}

std::optional<std::uint64_t> FileSizeLimit() {
  struct rlimit limit {};
  // A failed getrlimit reads as no limit, like RLIM_INFINITY.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

Calls SystemCalls() {
  return Calls{
      .openat = OpenAt,
      .close = ::close,
      .pread = ::pread,
      .pwrite = ::pwrite,
      .copy_file_range = CopyFileRange,
      .lseek = ::lseek,
      .ftruncate = ::ftruncate,
      .fallocate = ::fallocate,
      .fsync = ::fsync,
      .fdatasync = ::fdatasync,
      .fstat = ::fstat,
      .fstatat = ::fstatat,
      .faccessat = ::faccessat,
      .get_status_flags = GetStatusFlags,
      .set_status_flags = SetStatusFlags,
      .flock = ::flock,
      .fchmod = ::fchmod,
      .fchown = ::fchown,
      .linkat = ::linkat,
      .renameat = ::renameat,
      .unlinkat = ::unlinkat,
      .readlinkat = ::readlinkat,
      .flistxattr = ::flistxattr,
      .fgetxattr = ::fgetxattr,
      .fsetxattr = ::fsetxattr,
      .fremovexattr = ::fremovexattr,
      .get_inode_flags = GetInodeFlags,
      .set_inode_flags = SetInodeFlags,
      .get_inode_generation = GetInodeGeneration,
      .fstatx = Fstatx,
      .syncfs = ::syncfs,
      .has_capability = HasCapability,
      .geteuid = ::geteuid,
      .in_group = InGroup,
      .file_size_limit = FileSizeLimit,
  };
}

Calls& Active() {
  static Calls active = SystemCalls();
  return active;
}

Limits& ActiveLimits() {
  static Limits active;
  return active;
}

}  // namespace editor::os
