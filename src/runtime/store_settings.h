// What the command asks of the file store beyond the runtime API's calls
// (whose signatures stay those of the runtime): what to do with a file that has
// several hard links, whom to tell how far a long copy is, and who flushes a
// write in place. Set by the command before it opens a file, read by the
// store.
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

struct StoreSettings {
  HardLinks hard_links = HardLinks::kRefuse;
  CopyProgress copy_progress;  // none where nobody asks
  DeferredSync defer_in_place_sync;  // none: each write in place is flushed at once
};

inline StoreSettings& ActiveStoreSettings() {
  static StoreSettings settings;
  return settings;
}

}  // namespace runtime
