/*
 * Replaces the table of OS calls the file store uses with wrappers that record each call and, as
 * planned by added faults, fail it with an errno, halve its byte count, or run an action before
 * it. A FaultInjector creates the one shared State, which holds the real calls, and installs the
 * wrappers through os::Active(). Its destructor puts the real table back and frees the state.
 * Every wrapper first goes through Decide, which logs the call, bumps that kind's count and merges
 * every matching fault into one decision. Only one injector may be alive at a time, because a
 * second would replace the shared state.
 */
#include "os_fault_injection.h"

#include <errno.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string_view>

#include "os_calls.h"

namespace editor::fault_injection {
namespace {

// Everything the wrappers share: the real call table to forward to, the planned faults, two
// parallel logs of the calls, and a count per kind. The count gives the 1-based occurrence that
// Decide matches against.
struct State {
  os::Calls real = os::SystemCalls();
  std::vector<Fault> faults;
  std::vector<Call> calls;
  std::vector<CallRecord> records;
  std::map<Call, int> counts;
};

// Null outside an injector's life. The wrappers dereference it, so they must only run while an
// injector exists.
State* state = nullptr;

struct Decision {
  int error = 0;
  bool shorten = false;
};

// Records the call and says what to do with it.
Decision Decide(Call call, int fd, const char* path = nullptr) {
  state->calls.push_back(call);
  state->records.push_back({call, fd});
  const int occurrence = ++state->counts[call];
  Decision decision;
  for (const Fault& fault : state->faults) {
    if (fault.call != call || (fault.occurrence != 0 && fault.occurrence != occurrence)) continue;
    if (!fault.path.empty() && (path == nullptr || !std::string_view(path).starts_with(fault.path))) {
      continue;
    }
    if (fault.before) fault.before();
    if (fault.error != 0) decision.error = fault.error;
    if (fault.shorten) decision.shorten = true;
  }
  return decision;
}

template <typename Result>
Result Fail(int error, Result failure) {
  errno = error;
  return failure;
}

std::size_t Shortened(std::size_t count, const Decision& decision) {
  // Halves the count but never below one byte: 4096 becomes 2048, 1 stays 1 and 0 stays 0.
  return decision.shorten && count > 1 ? count / 2 : count;
}

int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  // O_TMPFILE includes O_DIRECTORY's bit, so all of its bits must be present. A plain O_DIRECTORY
  // open counts as kOpenat.
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  const Decision d = Decide(tmpfile ? Call::kOpenatTmpfile : Call::kOpenat, -1, path);
  if (d.error != 0) return Fail(d.error, -1);
  const int fd = state->real.openat(dir_fd, path, flags, mode);
  // Decide has just pushed this call's record, so back() is that record. Its -1 becomes the
  // returned descriptor, or stays -1 if the open failed.
  state->records.back().fd = fd;
  return fd;
}
int Close(int fd) {
  const Decision d = Decide(Call::kClose, fd);
  // The real close runs even when a failure is injected, so the descriptor is always released.
  // Only the result and errno change.
  const int result = state->real.close(fd);
  return d.error != 0 ? Fail(d.error, -1) : result;
}
ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset) {
  const Decision d = Decide(Call::kPread, fd);
  if (d.error != 0) return Fail(d.error, ssize_t{-1});
  return state->real.pread(fd, buffer, Shortened(count, d), offset);
}
ssize_t Pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  const Decision d = Decide(Call::kPwrite, fd);
  if (d.error != 0) return Fail(d.error, ssize_t{-1});
  return state->real.pwrite(fd, buffer, Shortened(count, d), offset);
}
ssize_t CopyFileRange(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                      std::size_t count, unsigned int flags) {
  // Recorded under the output descriptor.
  const Decision d = Decide(Call::kCopyFileRange, out_fd);
  if (d.error != 0) return Fail(d.error, ssize_t{-1});
  return state->real.copy_file_range(in_fd, in_offset, out_fd, out_offset, Shortened(count, d),
                                     flags);
}

// Calls that only succeed or fail; `fd` is the descriptor recorded.
#define PASS_OR_FAIL(function, kind, fd, failure, ...)        \
  {                                                           \
    const Decision d = Decide(kind, fd);                      \
    if (d.error != 0) return Fail(d.error, failure);          \
    return state->real.function(__VA_ARGS__);                 \
  }

// Each line below is a whole function. It records the call, then either fails with the planned
// errno without touching the system or forwards to the real call. No path reaches Decide here, so
// path-restricted faults never match these calls, not even faccessat, linkat, renameat, unlinkat
// or readlinkat.
off_t Lseek(int fd, off_t offset, int whence)
    PASS_OR_FAIL(lseek, Call::kLseek, fd, off_t{-1}, fd, offset, whence)
int Ftruncate(int fd, off_t length) PASS_OR_FAIL(ftruncate, Call::kFtruncate, fd, -1, fd, length)
int Fsync(int fd) PASS_OR_FAIL(fsync, Call::kFsync, fd, -1, fd)
int Fdatasync(int fd) PASS_OR_FAIL(fdatasync, Call::kFdatasync, fd, -1, fd)
int Fstat(int fd, struct stat* status) PASS_OR_FAIL(fstat, Call::kFstat, fd, -1, fd, status)
int Fstatat(int dir_fd, const char* path, struct stat* status, int flags) {
  // Written out by hand so Decide sees the path and FailPath faults on fstatat can match. The call
  // is recorded under dir_fd.
  const Decision d = Decide(Call::kFstatat, dir_fd, path);
  if (d.error != 0) return Fail(d.error, -1);
  return state->real.fstatat(dir_fd, path, status, flags);
}
int Faccessat(int dir_fd, const char* path, int mode, int flags)
    PASS_OR_FAIL(faccessat, Call::kFaccessat, dir_fd, -1, dir_fd, path, mode, flags)
int GetStatusFlags(int fd) PASS_OR_FAIL(get_status_flags, Call::kGetStatusFlags, fd, -1, fd)
int SetStatusFlags(int fd, int flags)
    PASS_OR_FAIL(set_status_flags, Call::kSetStatusFlags, fd, -1, fd, flags)
int Flock(int fd, int operation) PASS_OR_FAIL(flock, Call::kFlock, fd, -1, fd, operation)
int Fchmod(int fd, mode_t mode) PASS_OR_FAIL(fchmod, Call::kFchmod, fd, -1, fd, mode)
int Fchown(int fd, uid_t owner, gid_t group)
    PASS_OR_FAIL(fchown, Call::kFchown, fd, -1, fd, owner, group)
int Linkat(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path, int flags)
    PASS_OR_FAIL(linkat, Call::kLinkat, new_dir_fd, -1, old_dir_fd, old_path, new_dir_fd, new_path,
                 flags)
int Renameat(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path)
    PASS_OR_FAIL(renameat, Call::kRenameat, new_dir_fd, -1, old_dir_fd, old_path, new_dir_fd,
                 new_path)
int Unlinkat(int dir_fd, const char* path, int flags)
    PASS_OR_FAIL(unlinkat, Call::kUnlinkat, dir_fd, -1, dir_fd, path, flags)
ssize_t Flistxattr(int fd, char* names, std::size_t size)
    PASS_OR_FAIL(flistxattr, Call::kFlistxattr, fd, -1, fd, names, size)
ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size)
    PASS_OR_FAIL(fgetxattr, Call::kFgetxattr, fd, -1, fd, name, value, size)
int Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags)
    PASS_OR_FAIL(fsetxattr, Call::kFsetxattr, fd, -1, fd, name, value, size, flags)
int Fremovexattr(int fd, const char* name)
    PASS_OR_FAIL(fremovexattr, Call::kFremovexattr, fd, -1, fd, name)
int GetInodeFlags(int fd, int* flags)
    PASS_OR_FAIL(get_inode_flags, Call::kGetInodeFlags, fd, -1, fd, flags)
int SetInodeFlags(int fd, int flags)
    PASS_OR_FAIL(set_inode_flags, Call::kSetInodeFlags, fd, -1, fd, flags)
int GetInodeGeneration(int fd, int* generation)
    PASS_OR_FAIL(get_inode_generation, Call::kGetInodeGeneration, fd, -1, fd, generation)
int Fstatx(int fd, unsigned int mask, struct statx* status)
    PASS_OR_FAIL(fstatx, Call::kFstatx, fd, -1, fd, mask, status)
int Fallocate(int fd, int mode, off_t offset, off_t length)
    PASS_OR_FAIL(fallocate, Call::kFallocate, fd, -1, fd, mode, offset, length)
int Syncfs(int fd) PASS_OR_FAIL(syncfs, Call::kSyncfs, fd, -1, fd)
ssize_t Readlinkat(int dir_fd, const char* path, char* buffer, std::size_t size)
    PASS_OR_FAIL(readlinkat, Call::kReadlinkat, dir_fd, ssize_t{-1}, dir_fd, path, buffer, size)

#undef PASS_OR_FAIL

}  // namespace

// Returns a readable name for each kind, using system-call spellings. "?" comes back only for a
// value outside the enum.
std::string NameOf(Call call) {
  switch (call) {
    case Call::kOpenat: return "openat";
    case Call::kOpenatTmpfile: return "openat(O_TMPFILE)";
    case Call::kClose: return "close";
    case Call::kPread: return "pread";
    case Call::kPwrite: return "pwrite";
    case Call::kCopyFileRange: return "copy_file_range";
    case Call::kLseek: return "lseek";
    case Call::kFtruncate: return "ftruncate";
    case Call::kFallocate: return "fallocate";
    case Call::kFsync: return "fsync";
    case Call::kFdatasync: return "fdatasync";
    case Call::kFstat: return "fstat";
    case Call::kFstatat: return "fstatat";
    case Call::kFaccessat: return "faccessat";
    case Call::kGetStatusFlags: return "fcntl(F_GETFL)";
    case Call::kSetStatusFlags: return "fcntl(F_SETFL)";
    case Call::kFlock: return "flock";
    case Call::kFchmod: return "fchmod";
    case Call::kFchown: return "fchown";
    case Call::kLinkat: return "linkat";
    case Call::kRenameat: return "renameat";
    case Call::kUnlinkat: return "unlinkat";
    case Call::kReadlinkat: return "readlinkat";
    case Call::kFlistxattr: return "flistxattr";
    case Call::kFgetxattr: return "fgetxattr";
    case Call::kFsetxattr: return "fsetxattr";
    case Call::kFremovexattr: return "fremovexattr";
    case Call::kGetInodeFlags: return "ioctl(FS_IOC_GETFLAGS)";
    case Call::kSetInodeFlags: return "ioctl(FS_IOC_SETFLAGS)";
    case Call::kGetInodeGeneration: return "ioctl(FS_IOC_GETVERSION)";
    case Call::kFstatx: return "statx";
    case Call::kSyncfs: return "syncfs";
  }
  return "?";
}

// True for exactly these eight kinds; every other kind, close included, gives false.
bool RetriedAfterInterrupt(Call call) {
  switch (call) {
    case Call::kOpenat:
    case Call::kOpenatTmpfile:
    case Call::kPread:
    case Call::kPwrite:
    case Call::kCopyFileRange:
    case Call::kFsync:
    case Call::kFdatasync:
    case Call::kFlock:
      return true;
    default:
      return false;
  }
}

// These three are the only wrappers that apply Shortened. A shorten fault on any other kind has no
// effect.
bool Transfers(Call call) {
  return call == Call::kPread || call == Call::kPwrite || call == Call::kCopyFileRange;
}

// The fields follow Fault's order: call, occurrence, error, shorten, before, path. The empty path
// matches any call.
Fault FailCall(Call call, int occurrence, int error) {
  return Fault{call, occurrence, error, false, nullptr, {}};
}

// Occurrence 0, so every matching call fails. Only openat, with or without O_TMPFILE, and fstatat
// pass a path, so only they can match.
Fault FailPath(Call call, std::string path, int error) {
  return Fault{call, 0, error, false, nullptr, std::move(path)};
}

Fault ShortenCall(Call call, int occurrence) {
  return Fault{call, occurrence, 0, true, nullptr, {}};
}

// The action runs inside Decide, before any injected error takes effect and before the real call.
// So it runs even when another fault makes the call fail.
Fault BeforeCall(Call call, int occurrence, std::function<void()> action) {
  return Fault{call, occurrence, 0, false, std::move(action), {}};
}

FaultInjector::FaultInjector() {
  // Creates the shared state, which captures os::SystemCalls() as the real table. Then every
  // listed call is pointed at its wrapper.
  state = new State;
  os::Active() = os::Calls{
      .openat = OpenAt,
      .close = Close,
      .pread = Pread,
      .pwrite = Pwrite,
      .copy_file_range = CopyFileRange,
      .lseek = Lseek,
      .ftruncate = Ftruncate,
      .fallocate = Fallocate,
      .fsync = Fsync,
      .fdatasync = Fdatasync,
      .fstat = Fstat,
      .fstatat = Fstatat,
      .faccessat = Faccessat,
      .get_status_flags = GetStatusFlags,
      .set_status_flags = SetStatusFlags,
      .flock = Flock,
      .fchmod = Fchmod,
      .fchown = Fchown,
      .linkat = Linkat,
      .renameat = Renameat,
      .unlinkat = Unlinkat,
      .readlinkat = Readlinkat,
      .flistxattr = Flistxattr,
      .fgetxattr = Fgetxattr,
      .fsetxattr = Fsetxattr,
      .fremovexattr = Fremovexattr,
      .get_inode_flags = GetInodeFlags,
      .set_inode_flags = SetInodeFlags,
      .get_inode_generation = GetInodeGeneration,
      .fstatx = Fstatx,
      .syncfs = Syncfs,
      // Who the process is: real unless a test sets its own.
      .has_capability = state->real.has_capability,
      .geteuid = state->real.geteuid,
      .in_group = state->real.in_group,
      .file_size_limit = state->real.file_size_limit,
  };
}

FaultInjector::~FaultInjector() {
  // Restores the table saved in state, which is os::SystemCalls() rather than whatever table was
  // active before. The table goes back before state is freed, so the wrappers are no longer in use
  // once state is deleted.
  os::Active() = state->real;
  delete state;
  state = nullptr;
}

// Counts are never reset, so an occurrence in a fault added late still counts calls from the
// injector's start.
void FaultInjector::Add(Fault fault) { state->faults.push_back(std::move(fault)); }

// References into the shared state; they dangle once the injector is destroyed.
const std::vector<Call>& FaultInjector::calls() const { return state->calls; }

const std::vector<CallRecord>& FaultInjector::records() const { return state->records; }

}  // namespace editor::fault_injection
