#include "replacement.h"

#include <unistd.h>

#include "attribute_copy.h"
#include "os_calls.h"
#include "store_settings.h"
#include "temporary_file.h"

namespace editor {
namespace {

// Writes the new file: `header`, then the bytes of `file` after its old
// header (`old_header_size` bytes), given what writes clear of the file's
// attributes (`original`: its status) and made durable.
HRESULT WriteNewFile(const LockedFile& file, int to_fd, std::span<const std::uint8_t> header,
                     std::uint64_t old_header_size, const struct stat& original) {
  const os::Calls& sys = os::Active();
  const std::uint64_t block_size = file.block_size();
  const std::uint64_t tail = file.identity().size - old_header_size;
  // When the header grew by whole blocks, the copy starts at the block that
  // holds the old header's end, so both offsets are block-aligned and a file
  // system with shared extents can clone the media instead of copying it.
  // The header, written afterwards, covers the bytes copied before the media.
  const std::uint64_t lead =
      header.size() >= old_header_size && (header.size() - old_header_size) % block_size == 0
          ? old_header_size % block_size
          : 0;
  if (HRESULT hr = CopyRange(file.fd(), old_header_size - lead, to_fd, header.size() - lead,
                             tail + lead, runtime::ActiveStoreSettings().copy_progress);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = WriteAll(to_fd, header, 0); FAILED(hr)) return hr;
  if (HRESULT hr = CopyWhatWritesClear(original, file.fd(), to_fd); FAILED(hr)) return hr;
  if (RetryOnInterrupt([&] { return sys.fsync(to_fd); }) != 0) {
    return LastError(Operation::kWrite);
  }
  return S_OK;
}

}  // namespace

HRESULT ReplaceWithNewFile(LockedFile& file, std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> old_header, struct stat* current,
                           int folder_fd, bool folder_readable) {
  TemporaryFile temporary(folder_fd, file.name(), folder_readable);
  if (HRESULT hr = temporary.Create(*current, file.fd()); FAILED(hr)) return hr;
  if (HRESULT hr = WriteNewFile(file, temporary.fd(), header, old_header.size(), *current);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = temporary.Name(); FAILED(hr)) return hr;
  // A program that ignores our lock may have written to the file since it
  // was read, or put another file at its name: its bytes would be lost by
  // the rename. The last step before it.
  if (HRESULT hr = file.CheckUnchanged(old_header, current); FAILED(hr)) return hr;
  if (HRESULT hr = temporary.RenameOverOriginal(); FAILED(hr)) return hr;

  // The rename is durable: RenameOverOriginal synced the folder.
  file.GoOnWith(Descriptor(temporary.release()));
  return S_OK;
}

}  // namespace editor
