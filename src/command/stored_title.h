// The file-level title as the runtime reports it, read the same way by the
// retitle, the listing and --apply.
#pragma once

#include <memory>

#include "wm_runtime.h"

// The stored title, and the stream and type that the reads reported for it.
struct StoredTitle {
  WORD stream_number = 0;
  WMT_ATTR_DATATYPE data_type = WMT_TYPE_STRING;
  std::unique_ptr<BYTE[]> value;
  WORD printable_length = 0;  // never past the buffer, nor past what the read reported
};

// The size of the file-level title, a buffer of exactly that size (zeroed,
// so that a short read prints nothing stale), the title itself.
HRESULT ReadStoredTitle(IWMHeaderInfo3* header_info, StoredTitle* title);
