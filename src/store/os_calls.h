// The system calls of the file store, behind one table.
//
// Production entries call the C library directly. Tests swap entries to make
// any call fail with a chosen errno or transfer fewer bytes than asked, and
// check that the file store loses nothing whatever fails.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

namespace editor::os {

// Files over 4 GiB need 64-bit offsets everywhere.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

struct Calls {
  int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t count, off_t offset);
  ssize_t (*copy_file_range)(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                             std::size_t count, unsigned int flags);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*fstat)(int fd, struct stat* status);
  int (*fstatat)(int dir_fd, const char* path, struct stat* status, int flags);
  int (*faccessat)(int dir_fd, const char* path, int mode, int flags);
  int (*get_status_flags)(int fd);             // fcntl(F_GETFL)
  int (*set_status_flags)(int fd, int flags);  // fcntl(F_SETFL)
  int (*flock)(int fd, int operation);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*linkat)(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path,
                int flags);
  int (*renameat)(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path);
  int (*unlinkat)(int dir_fd, const char* path, int flags);
  ssize_t (*readlinkat)(int dir_fd, const char* path, char* buffer, std::size_t size);
  ssize_t (*flistxattr)(int fd, char* names, std::size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  int (*get_inode_flags)(int fd, int* flags);  // ioctl(FS_IOC_GETFLAGS)
  int (*set_inode_flags)(int fd, int flags);   // ioctl(FS_IOC_SETFLAGS)
  int (*get_inode_generation)(int fd, int* generation);  // ioctl(FS_IOC_GETVERSION)
  // statx of the file open as `fd` (AT_EMPTY_PATH), for what fstat lacks.
  int (*fstatx)(int fd, unsigned int mask, struct statx* status);
  int (*syncfs)(int fd);
  // Who the process is: whether `capability` (CAP_*) is in its effective
  // set, its effective user, whether `group` is one of its groups, and its
  // file size limit.
  bool (*has_capability)(int capability);
  uid_t (*geteuid)();
  bool (*in_group)(gid_t group);
  // The size past which no write may take a file (RLIMIT_FSIZE); none
  // where there is no limit.
  std::optional<std::uint64_t> (*file_size_limit)();
};

// The C library's own calls.
Calls SystemCalls();

// The table the file store calls through; SystemCalls() unless a test
// changed it.
Calls& Active();

// Waits of the file store, which tests shorten or run on a clock of their
// own.
struct Limits {
  using Clock = std::chrono::steady_clock;
  // How long Open waits for a lock that another run or program holds on the
  // file: long enough for any run to finish its edit, short enough that a
  // stopped run or a forgotten lock does not hang the next one.
  std::chrono::milliseconds lock_wait{10'000};
  // The time a wait is measured by, and the pause between two tries.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> pause = [](Clock::duration length) {
    std::this_thread::sleep_for(length);
  };
};

Limits& ActiveLimits();

}  // namespace editor::os
