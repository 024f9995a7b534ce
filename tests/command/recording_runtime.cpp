/*
 * Records every runtime call the command makes and answers each one from the Script that Start
 * set. WMCreateEditor hands out the one global RecordingEditor, and each of its methods appends a
 * Call through Log before reading g_script. Tests read the log back through Calls and Operations.
 * The nothrow array new defined here fails once after FailNextAllocation, which lets a test reach
 * the command's out-of-memory path. Start clears the log and any pending allocation failure, so
 * each run begins from an empty record.
 */
#include "recording_runtime.h"

#include <algorithm>
#include <new>
#include <utility>

#include "store_settings.h"

namespace recording {
namespace {

Script g_script;
std::vector<Call> g_calls;
bool g_fail_next_allocation = false;

std::u16string TextOf(const WCHAR* text) { return text != nullptr ? std::u16string(text) : u""; }

// Returns the new entry so the caller can fill in its fields. The reference holds only until the
// next Log, because emplace_back may reallocate.
Call& Log(const char* operation) {
  g_calls.emplace_back();
  g_calls.back().operation = operation;
  return g_calls.back();
}

class RecordingEditor final : public IWMMetadataEditor, public IWMHeaderInfo3 {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    Log("QueryInterface").iid = riid;
    *object = g_script.query_gives_interface ? static_cast<IWMHeaderInfo3*>(this) : nullptr;
    return g_script.query_status;
  }
  ULONG AddRef() override {
    Log("AddRef");
    // g_editor is a static object that nothing here deletes; AddRef and Release only log and
    // return fixed counts.
    return 2;
  }
  ULONG Release() override {
    Log("Release");
    return 1;
  }
  HRESULT Open(const WCHAR* path) override {
    Log("Open").text = TextOf(path);
    return S_OK;
  }
  HRESULT Close() override {
    Log("Close");
    return S_OK;
  }
  HRESULT Flush() override {
    Log("Flush");
    const runtime::DeferredSync& defer = runtime::ActiveStoreSettings().defer_in_place_sync;
    if (g_script.in_place_fd && SUCCEEDED(g_script.flush_status)) {
      // If defer_in_place_sync is unset, or it declines the descriptor, the sync is logged as done
      // now. Either way the descriptor then advances, so the next file flushed offers the next
      // number.
      if (!defer || !defer(*g_script.in_place_fd)) Log("fdatasync");
      ++*g_script.in_place_fd;
    }
    return g_script.flush_status;
  }
  HRESULT GetAttributeByName(WORD* stream, LPCWSTR name, WMT_ATTR_DATATYPE* type, BYTE* value,
                             WORD* length) override {
    Call& call = Log("GetAttributeByName");
    call.text = TextOf(name);
    call.stream = *stream;
    call.type = *type;
    call.null_value = value == nullptr;
    // The caller's length is read only for the read; the size query logs a length of 0.
    call.length = value == nullptr ? WORD{0} : *length;
    // A null value marks the size query, which answers with size_status; a non-null value is the
    // read, which answers with read_status. A failure returns before any out-parameter changes.
    const HRESULT status = value == nullptr ? g_script.size_status : g_script.read_status;
    if (FAILED(status)) return status;
    *stream = g_script.stored_stream;
    *type = g_script.stored_type;
    const auto stored_length = static_cast<WORD>(g_script.stored_value.size());
    if (value != nullptr) {
      // The buffer must hold the whole stored value. Only after the full copy may the reported
      // length be the shorter read_length.
      if (*length < stored_length) return ASF_E_BUFFERTOOSMALL;
      std::copy(g_script.stored_value.begin(), g_script.stored_value.end(), value);
      *length = g_script.read_length.value_or(stored_length);
    } else {
      *length = stored_length;
    }
    return status;
  }
  HRESULT SetAttribute(WORD stream, LPCWSTR name, WMT_ATTR_DATATYPE type, const BYTE* value,
                       WORD length) override {
    Call& call = Log("SetAttribute");
    call.text = TextOf(name);
    call.stream = stream;
    call.type = type;
    call.null_value = value == nullptr;
    call.length = length;
    call.value.assign(value, value + length);
    return g_script.set_status;
  }
};

RecordingEditor g_editor;

}  // namespace

void Start(const Script& script) {
  g_script = script;
  g_calls.clear();
  g_fail_next_allocation = false;
}

const std::vector<Call>& Calls() { return g_calls; }

std::vector<std::string> Operations() {
  std::vector<std::string> operations;
  for (const Call& call : g_calls) operations.push_back(call.operation);
  return operations;
}

void FailNextAllocation() { g_fail_next_allocation = true; }

// Reads and clears the flag in one step, so one FailNextAllocation fails exactly one allocation.
bool TakeAllocationFailure() { return std::exchange(g_fail_next_allocation, false); }

}  // namespace recording

HRESULT WMCreateEditor(IWMMetadataEditor** editor) {
  recording::Log("WMCreateEditor");
  *editor = recording::g_script.create_gives_editor ? &recording::g_editor : nullptr;
  return recording::g_script.create_status;
}

// The command allocates its value buffer with nothrow new[]; this lets a test
// make that allocation fail.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (recording::TakeAllocationFailure()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
