// Makes chosen system calls of the file store fail, come back short, or run
// something first, and records every call made.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace editor::fault_injection {

enum class Call {
  kOpenat,
  kOpenatTmpfile,  // openat with O_TMPFILE, told apart to test the fallback
  kClose,
  kPread,
  kPwrite,
  kCopyFileRange,
  kLseek,
  kFtruncate,
  kFallocate,
  kFsync,
  kFdatasync,
  kFstat,
  kFstatat,
  kFaccessat,
  kGetStatusFlags,
  kSetStatusFlags,
  kFlock,
  kFchmod,
  kFchown,
  kLinkat,
  kRenameat,
  kUnlinkat,
  kReadlinkat,
  kFlistxattr,
  kFgetxattr,
  kFsetxattr,
  kFremovexattr,
  kGetInodeFlags,
  kSetInodeFlags,
  kGetInodeGeneration,
  kFstatx,
  kSyncfs,
};

std::string NameOf(Call call);

// One planned deviation. A call that fails does nothing (a failing close
// still releases, as on Linux).
struct Fault {
  Call call;
  int occurrence;                // 1 = the first call of this kind; 0 = every one
  int error;                     // errno to fail with, when not 0
  bool shorten;                  // transfer half of what was asked (at least 1 byte)
  std::function<void()> before;  // runs just before the real call, when set
  std::string path;              // when set: only calls on a path that starts so (openat, fstatat)
};

// The call's `occurrence`th time (0: every time) fails with `error`.
Fault FailCall(Call call, int occurrence, int error);
// The call's `occurrence`th time moves half of what was asked.
Fault ShortenCall(Call call, int occurrence);
// Every call of this kind on a path that starts with `path` fails with `error`.
Fault FailPath(Call call, std::string path, int error);
// `action` runs just before the call's `occurrence`th time.
Fault BeforeCall(Call call, int occurrence, std::function<void()> action);

// One call as made: its kind and the descriptor it acted on (for openat, the
// one it returned; for linkat and renameat, the target folder's; -1 for
// none).
struct CallRecord {
  Call call;
  int fd;
};

// While alive, the file store calls through the injector.
class FaultInjector {
 public:
  FaultInjector();
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  void Add(Fault fault);
  // Every call made so far, in order.
  const std::vector<Call>& calls() const;
  // The same calls with their descriptors.
  const std::vector<CallRecord>& records() const;
};

// The calls the file store repeats after EINTR.
bool RetriedAfterInterrupt(Call call);
// The calls that move bytes and may come back short.
bool Transfers(Call call);

}  // namespace editor::fault_injection
