#pragma once

#include "wm_runtime.h"

namespace runtime {

// POSIX keeps the low 8 bits of an exit status. A failure whose low byte is 0
// would read as success, so it exits with 1 instead.
constexpr int ExitCodeFor(HRESULT status) {
  if (!FAILED(status)) return 0;
  const int low_byte = static_cast<int>(static_cast<std::uint32_t>(status) & 0xFFu);
  return low_byte != 0 ? low_byte : 1;
}

}  // namespace runtime
