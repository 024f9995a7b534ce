#include "wm_runtime.h"

HRESULT WMCreateEditor(IWMMetadataEditor** ppEditor) {
  if (ppEditor != nullptr) *ppEditor = nullptr;
  return E_NOTIMPL;
}
