// A scripted stand-in for the runtime that records every call the command
// makes, linked into the command's tests in place of the real editor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wm_runtime.h"

namespace recording {

struct Script {
  HRESULT create_status = S_OK;
  bool create_gives_editor = true;
  HRESULT query_status = S_OK;
  bool query_gives_interface = true;
  HRESULT size_status = S_OK;
  HRESULT read_status = S_OK;
  std::vector<BYTE> stored_value;                   // what the reads report
  // The length the read (not the size query) reports, when it differs from
  // the stored value's; the read still fills the buffer with the whole value.
  std::optional<WORD> read_length;
  WMT_ATTR_DATATYPE stored_type = WMT_TYPE_STRING;  // reported into the type
  WORD stored_stream = 0;                           // reported into the stream
  HRESULT set_status = S_OK;
  HRESULT flush_status = S_OK;
  // Where set, Flush writes in place: it offers this descriptor to the store
  // settings' defer_in_place_sync, as the file store does; then the next
  // one for the next file.
  std::optional<int> in_place_fd;
};

struct Call {
  std::string operation;
  std::u16string text;  // the path of Open, the name of attribute calls
  IID iid{};
  WORD stream = 0;
  WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD;
  bool null_value = false;
  WORD length = 0;
  std::vector<BYTE> value;  // what SetAttribute was given
};

// Resets the log and sets what the next run's calls return.
void Start(const Script& script);
const std::vector<Call>& Calls();
std::vector<std::string> Operations();

// Makes the next nothrow array allocation fail.
void FailNextAllocation();

}  // namespace recording
