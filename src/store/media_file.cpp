#include "media_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <utility>

#include "attribute_copy.h"
#include "failure_cause.h"
#include "os_calls.h"
#include "replacement.h"
#include "store_settings.h"
#include "temporary_file.h"

namespace editor {
namespace {

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

MediaFile::MediaFile(LockedFile file, LeftBackup backup)
    : file_(std::move(file)),
      backup_(std::move(backup)),
      read_size_(backup_.read_instead() ? backup_.size() : file_.identity().size) {}

MediaFile::~MediaFile() = default;

HRESULT MediaFile::Close() { return file_.Close(); }

std::uint64_t MediaFile::size() const { return read_size_; }

std::uint64_t MediaFile::block_size() const { return file_.block_size(); }

std::uint64_t MediaFile::link_count() const { return file_.link_count(); }

HRESULT MediaFile::Open(const std::string& path, std::unique_ptr<MediaFile>* file) {
  if (file == nullptr) return E_POINTER;
  file->reset();
  runtime::LastFailureCause() = runtime::FailureCause::kNone;
  std::optional<LockedFile> locked;
  struct stat status {};
  if (HRESULT hr =
          LockedFile::Open(path, runtime::ActiveStoreSettings().open_lock, &locked, &status);
      FAILED(hr)) {
    return hr;
  }
  // A rewrite killed midway left the file half written and its backup
  // beside it: that is what the file is until the next write puts it back.
  LeftBackup backup;
  if (HRESULT hr = LeftBackup::Find(*locked, status, &backup); FAILED(hr)) return hr;
  file->reset(new MediaFile(std::move(*locked), std::move(backup)));
  return S_OK;
}

HRESULT MediaFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (!file_.is_open()) return E_UNEXPECTED;
  if (offset > read_size_ || buffer.size() > read_size_ - offset) return kStatusShortRead;
  return ReadAll(backup_.read_instead() ? backup_.fd() : file_.fd(), buffer, offset);
}

// Every write starts here: with the exclusive lock, and what a killed run
// left beside the file dealt with. The staleness checks come last, after all
// else that prepares the write.
HRESULT MediaFile::PrepareToWrite() {
  if (!file_.identity_known()) return kStatusChanged;
  if (HRESULT hr = file_.LockExclusively(); FAILED(hr)) return hr;
  if (HRESULT hr = backup_.Settle(file_); FAILED(hr)) return hr;
  // We hold the file's exclusive lock, so no other run is using its
  // temporary file.
  RemoveLeftoverTemporaryFile(file_.folder(), file_.name());
  return S_OK;
}

HRESULT MediaFile::WriteInPlace(std::span<const std::uint8_t> bytes,
                                std::span<const std::uint8_t> old_header, std::uint64_t offset) {
  if (!file_.is_open()) return E_UNEXPECTED;
  if (old_header.size() > read_size_ || offset > old_header.size() ||
      bytes.size() > old_header.size() - offset) {
    return E_INVALIDARG;
  }
  const os::Calls& sys = os::Active();
  if (HRESULT hr = PrepareToWrite(); FAILED(hr)) return hr;
  if (HRESULT hr = file_.OpenForWriting(); FAILED(hr)) return hr;
  // What the write clears of the file, put back after it, as a replacement
  // carries it; a run that could not is refused before it writes.
  ClearedByWrite cleared;
  struct stat current {};
  if (sys.fstat(file_.fd(), &current) != 0) return LastError(Operation::kWrite);
  if (HRESULT hr = PlanPuttingBack(current, file_.fd(), &cleared); FAILED(hr)) return hr;
  // A program that ignores our lock may have changed the file since it was
  // read: the last step before the write.
  if (HRESULT hr = file_.CheckUnchanged(old_header, &current); FAILED(hr)) return hr;

  const int fd = file_.write_fd();
  file_.MarkWritten();
  HRESULT hr = WriteAll(fd, bytes, offset);
  const bool written_whole = SUCCEEDED(hr);
  if (SUCCEEDED(hr)) hr = PutBack(cleared, fd);
  // A batch may flush its writes together (one page each: a crash leaves
  // each file old or new either way).
  const runtime::DeferredSync& defer = runtime::ActiveStoreSettings().defer_in_place_sync;
  const bool deferred = SUCCEEDED(hr) && defer && defer(fd);
  if (SUCCEEDED(hr) && !deferred && RetryOnInterrupt([&] { return sys.fdatasync(fd); }) != 0) {
    hr = LastError(Operation::kWrite);
  }
  if (FAILED(hr)) {
    // The restore changes the time; only a fresh look allows another write.
    file_.Forget();
    // A write that failed halfway would leave a damaged header: the old
    // bytes, just checked to be the file's, go back.
    if (SUCCEEDED(WriteAll(fd, old_header.subspan(static_cast<std::size_t>(offset), bytes.size()),
                           offset))) {
      RetryOnInterrupt([&] { return sys.fdatasync(fd); });
      return hr;
    }
    // They could not: a header written whole stays, and every reader sees
    // the new title, which may not be on disk.
    return written_whole ? Refused(kStatusWriteNotDurable, runtime::FailureCause::kNone) : hr;
  }

  // Our own write changed the times: remember them so a later write is allowed.
  file_.RememberAfterWrite(fd);
  return S_OK;
}

// The checks every way that needs a new file shares come first, in the same
// order for each: what refuses one refuses them all alike.
HRESULT MediaFile::Replace(std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> old_header, WriteWay way) {
  const std::uint64_t old_header_size = old_header.size();
  if (!file_.is_open()) return E_UNEXPECTED;
  if (way == WriteWay::kInPlace) return E_INVALIDARG;
  if (old_header_size > read_size_) return E_INVALIDARG;
  if (header.size() > kMaxOffset - (read_size_ - old_header_size)) return E_INVALIDARG;
  const os::Calls& sys = os::Active();
  if (HRESULT hr = PrepareToWrite(); FAILED(hr)) return hr;
  // Checked first too: a stale file is not worth copying.
  struct stat current {};
  if (HRESULT hr = file_.CheckUnchanged(old_header, &current); FAILED(hr)) return hr;
  // The file is not opened for writing (its bytes stay as they are), but
  // it is replaced only where it could be written.
  if (sys.faccessat(file_.folder(), file_.name().c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) !=
      0) {
    return WriteRefusal(errno, file_.fd());
  }
  if (HRESULT hr = CheckTakesChanges(file_.fd(), runtime::FailureCause::kFileUnchangeable);
      FAILED(hr)) {
    return hr;
  }
  // Replacing would cut the other names off the edited file.
  if (way == WriteWay::kRefuse) return Refused(kStatusHardLinks, runtime::FailureCause::kHardLinks);

  // The folder again, readable for syncing: through the descriptor we hold,
  // never by its path.
  Descriptor folder(RetryOnInterrupt(
      [&] { return sys.openat(file_.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
  // A folder the user may write but not read (a drop box, 1733) is named
  // through the descriptor we hold; its inode flags cannot be read there,
  // so an append-only one is found out only by the refused rename.
  const bool folder_readable = folder.is_open();
  if (!folder_readable && errno != EACCES) return LastError(Operation::kWrite);
  // A folder whose names cannot be removed or replaced would keep the new
  // file beside the old one: refused before it gets a name there.
  if (folder_readable) {
    if (HRESULT hr = CheckTakesChanges(folder.get(), runtime::FailureCause::kFolderUnchangeable);
        FAILED(hr)) {
      return hr;
    }
  }

  const int folder_fd = folder_readable ? folder.get() : file_.folder();
  if (way == WriteWay::kKeepLinks) {
    const HRESULT hr =
        RewriteKeepingLinks(file_, header, old_header, current, folder_fd, folder_readable);
    if (SUCCEEDED(hr) && file_.identity_known()) read_size_ = file_.identity().size;
    return hr;
  }
  if (HRESULT hr =
          ReplaceWithNewFile(file_, header, old_header, &current, folder_fd, folder_readable);
      FAILED(hr)) {
    return hr;
  }
  if (file_.identity_known()) read_size_ = file_.identity().size;
  return folder.Close();
}

}  // namespace editor
