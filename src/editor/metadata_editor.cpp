// Our metadata editor: WMCreateEditor and the object behind it, which reads
// and replaces the file-level "Title" of real ASF files.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "header.h"
#include "media_file.h"
#include "store_settings.h"
#include "text.h"
#include "title_attribute.h"
#include "wm_runtime.h"
#include "write_plan.h"

namespace editor {
namespace {

// One read takes the whole header of most files (those of 5 to 12 KiB that
// encoders and our replacements leave); a larger header takes a second. The
// first read is copied and zeroed whole, for each file of a batch, so it is
// no larger than that.
constexpr std::uint64_t kFirstReadSize = 16u << 10;

// Status of a call made while no file is open.
constexpr HRESULT kNoFileOpen = ASF_E_INVALIDSTATE;

HRESULT StatusOf(const asf::FormatError& error) {
  switch (error.kind()) {
    case asf::FormatError::Kind::kNotAsf:
      return ASF_E_NOHEADEROBJECT;
    case asf::FormatError::Kind::kMalformed:
      return ASF_E_INVALIDHEADER;
    case asf::FormatError::Kind::kNoDataObject:
      return ASF_E_NODATAOBJECT;
    case asf::FormatError::Kind::kNoFileProperties:
      return ASF_E_NOFILEPROPS;
  }
  return ASF_E_INVALIDHEADER;
}

// Runs an operation that may throw, turning what it throws into a status:
// the runtime's calls never throw.
template <typename Operation>
HRESULT Guarded(Operation operation) noexcept {
  try {
    return operation();
  } catch (const asf::FormatError& error) {
    return StatusOf(error);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const asf::TooLargeError&) {
    // An edit would make a size or count outgrow its field in the header.
    return ASF_E_HEADERSIZE;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

bool IsTitle(LPCWSTR name) { return std::u16string_view(name) == u"Title"; }

class MetadataEditor final : public IWMMetadataEditor2, public IWMHeaderInfo3 {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMMetadataEditor ||
        riid == IID_IWMMetadataEditor2) {
      *object = static_cast<IWMMetadataEditor2*>(this);
    } else if (riid == IID_IWMHeaderInfo || riid == IID_IWMHeaderInfo3) {
      *object = static_cast<IWMHeaderInfo3*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  ULONG AddRef() override { return ++references_; }

  // The last reference closes the file without saving.
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Open(const WCHAR* file_name) override {
    return OpenEx(file_name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
  }

  // Every open reads only; the file is opened for writing by a save that
  // changes it. Without GENERIC_WRITE such a save is refused.
  HRESULT OpenEx(const WCHAR* file_name, DWORD access, DWORD /*share_mode*/) override {
    if (file_name == nullptr) return E_POINTER;
    if (file_ != nullptr) return ASF_E_INVALIDSTATE;
    may_write_ = (access & GENERIC_WRITE) != 0;
    // The command does not look at this status, so every later call repeats
    // it.
    status_ = Guarded([&] { return OpenFile(file_name); });
    if (FAILED(status_)) file_.reset();
    return status_;
  }

  HRESULT Close() override {
    file_.reset();
    status_ = kNoFileOpen;
    return S_OK;
  }

  // Saves the changes, then closes.
  HRESULT Flush() override {
    if (FAILED(status_)) return status_;
    HRESULT status = Guarded([&] { return Save(); });
    const HRESULT closed = file_->Close();
    if (SUCCEEDED(status) && FAILED(closed)) status = closed;
    Close();
    return status;
  }

  HRESULT GetAttributeByName(WORD* stream_number, LPCWSTR name, WMT_ATTR_DATATYPE* type,
                             BYTE* value, WORD* length) override {
    if (FAILED(status_)) return status_;
    if (stream_number == nullptr || name == nullptr || type == nullptr || length == nullptr) {
      return E_INVALIDARG;
    }
    if (!IsTitle(name) || *stream_number != 0) return ASF_E_NOTFOUND;
    return Guarded([&] {
      const asf::Bytes title = ReadTitle(header_);
      if (title.size() > std::numeric_limits<WORD>::max()) return ASF_E_OVERFLOW;
      const auto title_length = static_cast<WORD>(title.size());
      *type = WMT_TYPE_STRING;
      if (value != nullptr) {
        if (*length < title_length) {
          *length = title_length;
          return ASF_E_BUFFERTOOSMALL;
        }
        std::memcpy(value, title.data(), title.size());
      }
      *length = title_length;
      return S_OK;
    });
  }

  HRESULT SetAttribute(WORD stream_number, LPCWSTR name, WMT_ATTR_DATATYPE type,
                       const BYTE* value, WORD length) override {
    if (FAILED(status_)) return status_;
    if (name == nullptr || (value == nullptr && length != 0)) return E_INVALIDARG;
    if (!IsTitle(name)) return ASF_E_NOTFOUND;
    if (stream_number != 0 || type != WMT_TYPE_STRING) return E_INVALIDARG;
    return Guarded([&] {
      const std::span<const std::uint8_t> bytes(value, length);
      switch (WriteTitle(header_, bytes)) {
        case TitleWrite::kRefused:
          return E_INVALIDARG;
        case TitleWrite::kChanged:
          changed_ = true;
          break;
        case TitleWrite::kUnchanged:
          break;
      }
      return S_OK;
    });
  }

 private:
  ~MetadataEditor() = default;

  HRESULT OpenFile(const WCHAR* file_name) {
    const auto path = text::EncodeFileName(file_name);
    if (!path) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    if (const HRESULT hr = MediaFile::Open(*path, &file_); FAILED(hr)) return hr;
    changed_ = false;

    // The header and the Data object's fixed part (as much of it as the file
    // has), in one read where it fits.
    asf::Bytes bytes(static_cast<std::size_t>(std::min(file_->size(), kFirstReadSize)));
    if (const HRESULT hr = file_->ReadAt(0, bytes); FAILED(hr)) return hr;
    const std::uint64_t header_size = asf::ReadHeaderSize(bytes, file_->size());
    if (header_size > asf::kMaxHeaderSize) return ASF_E_HEADERSIZE;
    const std::uint64_t needed = std::min(header_size + asf::kDataPrefixSize, file_->size());
    if (const std::size_t read = bytes.size(); needed > read) {
      bytes.resize(static_cast<std::size_t>(needed));
      if (const HRESULT hr = file_->ReadAt(read, std::span(bytes).subspan(read)); FAILED(hr)) {
        return hr;
      }
    }
    const auto parsed = std::span(bytes).first(static_cast<std::size_t>(needed));
    header_ = asf::ParseHeader(parsed, file_->size());
    holds_whole_data_ = asf::HoldsWholeDataObject(
        parsed.subspan(static_cast<std::size_t>(header_size)), file_->size() - header_size);
    // The model's opaque objects are views of these bytes: cut to the
    // header and moved, they stay where they are.
    bytes.resize(static_cast<std::size_t>(header_size));
    header_on_disk_ = std::move(bytes);
    read_ = DescribeAsRead(header_);
    return S_OK;
  }

  // The bytes after the header that File Size counts: those of the file,
  // unless it is cut short (or still being written) and the File Size its
  // writer stored tells more than the file holds. Then File Size keeps the
  // whole file's size, grown as the header grows: readers that find the
  // file shorter than that know its media ends early (ffprobe then times
  // the media that is there rather than the whole).
  std::uint64_t BytesAfterHeaderCounted() const {
    const std::uint64_t header_size = header_on_disk_.size();
    const std::uint64_t stored = read_.stored_file_size;
    const bool whole_size_known = !holds_whole_data_ && stored > file_->size() &&
                                  stored <= std::numeric_limits<std::int64_t>::max();
    return (whole_size_known ? stored : file_->size()) - header_size;
  }

  HRESULT Save() {
    if (!changed_) return S_OK;
    if (!may_write_) return kStatusReadOnly;
    // The model goes to the plan. Its opaque objects are views of the bytes
    // read, so a replacement holds two copies of a header, a write in place
    // one and the page it writes.
    const WritePlan plan = PlanWrite(
        std::move(header_), read_, header_on_disk_, BytesAfterHeaderCounted(), file_->block_size(),
        {file_->link_count(), runtime::ActiveStoreSettings().hard_links});
    // A signature covers part of the header; what it covers stays as signed.
    if (plan.breaks_signature) return NS_E_ATTRIBUTE_READ_ONLY;

    return plan.way == WritePlan::Way::kInPlace
               ? file_->WriteInPlace(plan.bytes, header_on_disk_, plan.changed_page.begin)
               : file_->Replace(plan.bytes, header_on_disk_, plan.way);
  }

  std::atomic<ULONG> references_{1};
  HRESULT status_ = kNoFileOpen;  // of the last Open, until Flush or Close
  std::unique_ptr<MediaFile> file_;
  asf::Bytes header_on_disk_;  // the header's bytes as read
  HeaderAsRead read_;          // what the plan needs of the header as read
  asf::Header header_;         // as edited
  bool changed_ = false;       // by an edit since Open
  bool holds_whole_data_ = true;  // the file ends at or after its Data object's end
  bool may_write_ = false;        // opened with GENERIC_WRITE
};

}  // namespace
}  // namespace editor

HRESULT WMCreateEditor(IWMMetadataEditor** ppEditor) {
  if (ppEditor == nullptr) return E_POINTER;
  *ppEditor = new (std::nothrow) editor::MetadataEditor();
  return *ppEditor != nullptr ? S_OK : E_OUTOFMEMORY;
}
