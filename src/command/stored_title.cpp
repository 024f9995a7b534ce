/*
 * Reads the file-level title in two runtime calls: the first, with a null buffer, asks only its
 * byte size; the second fills a zeroed buffer of that size.
 */
#include "stored_title.h"

#include <new>

HRESULT ReadStoredTitle(IWMHeaderInfo3* header_info, StoredTitle* title) {
  WORD byte_length = 0;
  HRESULT hr = header_info->GetAttributeByName(&title->stream_number, TEXT("Title"),
                                               &title->data_type, nullptr, &byte_length);
  if (FAILED(hr)) return hr;

  // Kept apart from byte_length, which the second read overwrites with the length it reports.
  const WORD buffer_length = byte_length;
  title->value.reset(new (std::nothrow) BYTE[buffer_length]());
  if (title->value == nullptr) return E_OUTOFMEMORY;

  hr = header_info->GetAttributeByName(&title->stream_number, TEXT("Title"), &title->data_type,
                                       title->value.get(), &byte_length);
  if (FAILED(hr)) return hr;
  title->printable_length = byte_length < buffer_length ? byte_length : buffer_length;
  return S_OK;
}
