#include "wm_runtime.h"

HRESULT WMCreateEditor(IWMMetadataEditor** ppEditor) {
  *ppEditor = nullptr;
  return E_NOTIMPL;
}
