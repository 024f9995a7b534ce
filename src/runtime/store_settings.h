// What the command asks of the file store beyond the runtime API's calls
// (whose signatures stay those of the runtime): what to do with a file that has
// several hard links, whom to tell how far a long copy is, who flushes a
// write in place, and which lock a file is opened under. Set by the
// command before it opens a file, read by the store.
#pragma once

#include <cstdint>
#include <functional>

namespace runtime {

// A change that needs a new file, for a file with several hard links.
enum class HardLinks {
  kRefuse,  // ERROR_NOT_SUPPORTED: neither name loses or changes its file
  kSplit,   // this name gets the new file; the other names keep the old one
  kKeep,    // the file is rewritten in place, a copy of it kept beside it meanwhile
};

// Told `done` of `total` bytes as a copy goes on, and done == total at its
// end.
using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Given the file a write in place has just written (its descriptor, open for
// the call only); true where the caller takes on flushing it to disk (a
// syncfs of its file system, later), false where the store must flush it now.
using DeferredSync = std::function<bool(int fd)>;

// The advisory lock (flock) a file is opened under, held until it is closed.
enum class OpenLock {
  // A reader's: readers do not hold each other up; a write makes it
  // exclusive, waiting for the readers to let go.
  kShared,
  // A writer's from the start, waited for as any lock. A caller that holds
  // several files open to change them takes theirs so: turning shared locks
  // exclusive one by one, two such callers would each wait for the other.
  kExclusive,
  // A writer's, or ERROR_LOCK_VIOLATION at once where another holds a lock
  // on the file: for a caller that already holds other files, and must not
  // wait for one while it holds them.
  kExclusiveIfFree,
};

struct StoreSettings {
  HardLinks hard_links = HardLinks::kRefuse;
  CopyProgress copy_progress;  // none where nobody asks
  DeferredSync defer_in_place_sync;  // none: each write in place is flushed at once
  OpenLock open_lock = OpenLock::kShared;
};

inline StoreSettings& ActiveStoreSettings() {
  static StoreSettings settings;
  return settings;
}

}  // namespace runtime
