// The Windows Media Format runtime as the command sees it.
//
// On Windows this is the SDK's own header and the real WMVCore.DLL. Elsewhere
// it declares our stand-in, with the same names, types and values, so that the
// command's source is one file on every platform.
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <wmsdk.h>

// The SDK declares IWMMetadataEditor2 (its read-only open); mingw-w64's
// headers do not.
#ifndef __IWMMetadataEditor2_INTERFACE_DEFINED__
#define __IWMMetadataEditor2_INTERFACE_DEFINED__
DEFINE_GUID(IID_IWMMetadataEditor2, 0x203cffe3, 0x2e18, 0x4fdf, 0xb5, 0x9d, 0x6e, 0x71, 0x53, 0x05,
            0x34, 0xcf);
// Deriving from IWMMetadataEditor puts OpenEx after Open, Close and Flush in the virtual table,
// the order the interface is laid out in.
struct IWMMetadataEditor2 : public IWMMetadataEditor {
  virtual HRESULT STDMETHODCALLTYPE OpenEx(const WCHAR* pwszFilename, DWORD dwDesiredAccess,
                                           DWORD dwShareMode) = 0;
};
#endif

#else

#include <cstdint>

using HRESULT = std::int32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using WCHAR = char16_t;  // one UTF-16 code unit
using LPCWSTR = const WCHAR*;

// Wide literals: L"..." on Windows, u"..." here.
#define TEXT(quote) u##quote

// The defaulted == compares the four fields memberwise, which is how an IID passed to
// QueryInterface is matched against the constants below.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using REFIID = const IID&;

// Failure statuses have the top bit set, so as a signed 32-bit value they are negative; S_FALSE
// (1) counts as success.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The uint32 to int32 conversion keeps the bit pattern, so the literals below can be written as
// their unsigned hex values.
constexpr HRESULT MakeStatus(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code) {
  // Only the low 16 bits of the code are kept. For example ERROR_NOT_SUPPORTED (50, 0x32) gives
  // 0x80070032, and a code of 0 stays success.
  return code == 0 ? 0 : MakeStatus(0x80070000u | (code & 0xFFFFu));
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = MakeStatus(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeStatus(0x80004003u);
inline constexpr HRESULT E_FAIL = MakeStatus(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeStatus(0x8000FFFFu);
// These three have the form that HRESULT_FROM_WIN32 gives for the codes 0x0E, 0x57 and 0x05.
inline constexpr HRESULT E_OUTOFMEMORY = MakeStatus(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeStatus(0x80070057u);
inline constexpr HRESULT E_ACCESSDENIED = MakeStatus(0x80070005u);

// OpenEx's desired access and share mode.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
// Separate bits, so GENERIC_READ | GENERIC_WRITE asks for both.
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001u;

// These are plain Win32 codes, not statuses. A status can equal one only after passing through
// HRESULT_FROM_WIN32.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr std::uint32_t ERROR_DISK_OPERATION_FAILED = 1127;
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;

// These values already carry the top bit, so FAILED holds for each of them without any wrapping.
inline constexpr HRESULT ASF_E_BUFFERTOOSMALL = MakeStatus(0xC00D07D1u);
inline constexpr HRESULT ASF_E_INVALIDHEADER = MakeStatus(0xC00D07E2u);
inline constexpr HRESULT ASF_E_OVERFLOW = MakeStatus(0xC00D07EFu);
inline constexpr HRESULT ASF_E_NOTFOUND = MakeStatus(0xC00D07F0u);
inline constexpr HRESULT ASF_E_INVALIDSTATE = MakeStatus(0xC00D07F5u);
inline constexpr HRESULT ASF_E_NOHEADEROBJECT = MakeStatus(0xC00D07F9u);
inline constexpr HRESULT ASF_E_NODATAOBJECT = MakeStatus(0xC00D07FAu);
inline constexpr HRESULT ASF_E_NOFILEPROPS = MakeStatus(0xC00D07FDu);
inline constexpr HRESULT ASF_E_HEADERSIZE = MakeStatus(0xC00D080Eu);
inline constexpr HRESULT NS_E_FILE_WRITE = MakeStatus(0xC00D0018u);
inline constexpr HRESULT NS_E_FILE_READ = MakeStatus(0xC00D0019u);
inline constexpr HRESULT NS_E_FILE_OPEN_FAILED = MakeStatus(0xC00D001Du);
inline constexpr HRESULT NS_E_ATTRIBUTE_READ_ONLY = MakeStatus(0xC00D0BD6u);

// A fixed 32-bit underlying type gives the enum the size of the DWORD it stands in for.
enum WMT_ATTR_DATATYPE : std::uint32_t {
  WMT_TYPE_DWORD = 0,
  WMT_TYPE_STRING = 1,
  WMT_TYPE_BINARY = 2,
  WMT_TYPE_BOOL = 3,
  WMT_TYPE_QWORD = 4,
  WMT_TYPE_WORD = 5,
  WMT_TYPE_GUID = 6,
};

// The protected non-virtual destructor means an interface pointer can never be deleted directly;
// its lifetime ends only through Release.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IWMMetadataEditor : IUnknown {
  virtual HRESULT Open(const WCHAR* pwszFilename) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT Flush() = 0;

 protected:
  ~IWMMetadataEditor() = default;
};

// Opens a file for the access asked (GENERIC_READ, GENERIC_WRITE).
struct IWMMetadataEditor2 : IWMMetadataEditor {
  virtual HRESULT OpenEx(const WCHAR* pwszFilename, DWORD dwDesiredAccess, DWORD dwShareMode) = 0;

 protected:
  ~IWMMetadataEditor2() = default;
};

struct IWMHeaderInfo : IUnknown {
  // pcbLength is a WORD, so no value passed through this call can exceed 65535 bytes.
  virtual HRESULT GetAttributeByName(WORD* pwStreamNum, LPCWSTR pszName,
                                     WMT_ATTR_DATATYPE* pType, BYTE* pValue,
                                     WORD* pcbLength) = 0;
  virtual HRESULT SetAttribute(WORD wStreamNum, LPCWSTR pszName,
                               WMT_ATTR_DATATYPE Type, const BYTE* pValue,
                               WORD cbLength) = 0;

 protected:
  ~IWMHeaderInfo() = default;
};

// The empty levels keep the inheritance chain whole, so an IWMHeaderInfo3 pointer converts
// implicitly to IWMHeaderInfo and reaches its methods.
struct IWMHeaderInfo2 : IWMHeaderInfo {
 protected:
  ~IWMHeaderInfo2() = default;
};

struct IWMHeaderInfo3 : IWMHeaderInfo2 {
 protected:
  ~IWMHeaderInfo3() = default;
};

// These are compared with the GUID operator ==, so every field, including all eight Data4 bytes,
// must match.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IWMMetadataEditor = {
    0x96406BD9, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr IID IID_IWMMetadataEditor2 = {
    0x203CFFE3, 0x2E18, 0x4FDF, {0xB5, 0x9D, 0x6E, 0x71, 0x53, 0x05, 0x34, 0xCF}};
inline constexpr IID IID_IWMHeaderInfo = {
    0x96406BDA, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr IID IID_IWMHeaderInfo3 = {
    0x15CC68E3, 0x27CC, 0x4ECD, {0xB2, 0x22, 0x3F, 0x5D, 0x02, 0xD8, 0x0B, 0xD5}};

// Creates a metadata editor with one reference, owned by the caller.
HRESULT WMCreateEditor(IWMMetadataEditor** ppEditor);

#endif
