#include "temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os_calls.h"

namespace editor {
namespace {

constexpr int kMaxTemporaryNames = 64;

// Temporary files are named ".<name>.asftitle-XXXXXX" beside the file, so a
// leftover from a killed run is recognised and removed by the next Open.
constexpr std::string_view kTemporaryMarker = ".asftitle-";
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr std::string_view kSuffixAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::uint64_t NextRandom() {
  // splitmix64 over the time, the process and a counter: names need only be
  // unlikely to collide, and a collision is retried.
  static std::uint64_t counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                    (static_cast<std::uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15u);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// ".<name>.asftitle-": the name is cut where the whole would not fit in a
// folder entry (255 bytes), so the longest names can be replaced too.
std::string TemporaryPrefix(const std::string& name) {
  constexpr std::size_t kMaxEntry = 255;
  constexpr std::size_t kMaxNamePart = kMaxEntry - 1 - kTemporaryMarker.size() - kTemporarySuffixLength;
  std::string prefix = ".";
  prefix.append(name, 0, kMaxNamePart);
  prefix.append(kTemporaryMarker);
  return prefix;
}

std::string TemporaryName(const std::string& name) {
  std::string result = TemporaryPrefix(name);
  std::uint64_t bits = NextRandom();
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) {
    result += kSuffixAlphabet[bits % kSuffixAlphabet.size()];
    bits /= kSuffixAlphabet.size();
  }
  return result;
}

bool IsTemporaryNameFor(std::string_view entry, const std::string& name) {
  const std::string prefix = TemporaryPrefix(name);
  if (entry.size() != prefix.size() + kTemporarySuffixLength || !entry.starts_with(prefix)) {
    return false;
  }
  return entry.substr(prefix.size()).find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

}  // namespace

void RemoveLeftoverTemporaryFiles(const std::string& folder_path, const std::string& name) {
  const os::Calls& sys = os::Active();
  const int folder_fd =
      sys.openat(AT_FDCWD, folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder_fd < 0) return;
  DIR* folder = sys.fdopendir(folder_fd);
  if (folder == nullptr) {
    sys.close(folder_fd);
    return;
  }
  while (const struct dirent* entry = sys.readdir(folder)) {
    if (!IsTemporaryNameFor(entry->d_name, name)) continue;
    struct stat status {};
    if (sys.fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      sys.unlinkat(folder_fd, entry->d_name, 0);
    }
  }
  sys.closedir(folder);
}

TemporaryFile::~TemporaryFile() {
  if (!temporary_name_.empty()) os::Active().unlinkat(folder_fd_, temporary_name_.c_str(), 0);
}

HRESULT TemporaryFile::Create() {
  const os::Calls& sys = os::Active();
  const int fd = RetryOnInterrupt(
      [&] { return sys.openat(folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd >= 0) {
    fd_.reset(fd);
    return S_OK;
  }
  // The file system (or kernel) has no unnamed files: name it from the start.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return LastError(Operation::kWrite);
  for (int attempt = 0; attempt < kMaxTemporaryNames; ++attempt) {
    const std::string candidate = TemporaryName(name_);
    const int named_fd = RetryOnInterrupt([&] {
      return sys.openat(folder_fd_, candidate.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (named_fd >= 0) {
      fd_.reset(named_fd);
      temporary_name_ = candidate;
      return S_OK;
    }
    if (errno != EEXIST) return LastError(Operation::kWrite);
  }
  return NS_E_FILE_WRITE;
}

// Gives an unnamed file its temporary name, ready to be renamed.
HRESULT TemporaryFile::Link() {
  if (!temporary_name_.empty()) return S_OK;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < kMaxTemporaryNames; ++attempt) {
    const std::string candidate = TemporaryName(name_);
    if (os::Active().linkat(AT_FDCWD, self.c_str(), folder_fd_, candidate.c_str(),
                            AT_SYMLINK_FOLLOW) == 0) {
      temporary_name_ = candidate;
      return S_OK;
    }
    if (errno != EEXIST) return LastError(Operation::kWrite);
  }
  return NS_E_FILE_WRITE;
}

HRESULT TemporaryFile::RenameOverOriginal() {
  const os::Calls& sys = os::Active();
  // Locked before it gets the name, so a waiting editor goes on to wait for us.
  if (RetryOnInterrupt([&] { return sys.flock(fd_.get(), LOCK_EX | LOCK_NB); }) != 0) {
    return LastError(Operation::kWrite);
  }
  if (HRESULT hr = Link(); FAILED(hr)) return hr;
  if (sys.renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, name_.c_str()) != 0) {
    return LastError(Operation::kWrite);
  }
  temporary_name_.clear();  // it is the file's name now: nothing to remove
  return S_OK;
}

}  // namespace editor
