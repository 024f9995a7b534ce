#include "backup_record.h"

#include <fcntl.h>

#include <charconv>

#include "os_calls.h"
#include "store_marks.h"
#include "temporary_file.h"

namespace editor {
namespace {

constexpr std::string_view kRecordStart = "asftitle-backup 1";
constexpr std::string_view kWrittenWord = "written";
constexpr std::string_view kFinishedWord = "done";
constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";
constexpr std::string_view kAbsent = "-";

std::int64_t Nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1'000'000'000 + nanoseconds;
}

void AppendWord(std::string* text, std::string_view word) {
  *text += ' ';
  *text += word;
}

template <typename Number>
void AppendNumber(std::string* text, Number number) {
  AppendWord(text, std::to_string(number));
}

template <typename Number>
void AppendNumber(std::string* text, const std::optional<Number>& number) {
  if (number) {
    AppendNumber(text, *number);
  } else {
    AppendWord(text, kAbsent);
  }
}

void AppendState(std::string* text, const FileState& state) {
  AppendNumber(text, state.size);
  AppendNumber(text, state.mtime_ns);
  AppendNumber(text, state.ctime_ns);
}

// The record's words, in order; nothing is skipped or allowed twice.
class Words {
 public:
  explicit Words(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }

  bool Take(std::string_view* word) {
    if (rest_.empty() || rest_.front() != ' ') return false;
    rest_.remove_prefix(1);
    const std::size_t end = rest_.find(' ');
    *word = rest_.substr(0, end);
    rest_.remove_prefix(word->size());
    return !word->empty();
  }

  template <typename Number>
  bool Take(Number* number) {
    std::string_view word;
    if (!Take(&word)) return false;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *number);
    return error == std::errc{} && end == word.data() + word.size();
  }

  template <typename Number>
  bool Take(std::optional<Number>* number) {
    if (rest_.starts_with(" -") && (rest_.size() == 2 || rest_[2] == ' ')) {
      rest_.remove_prefix(2);
      number->reset();
      return true;
    }
    Number value{};
    if (!Take(&value)) return false;
    *number = value;
    return true;
  }

  bool Take(FileState* state) {
    return Take(&state->size) && Take(&state->mtime_ns) && Take(&state->ctime_ns);
  }

 private:
  std::string_view rest_;
};

}  // namespace

FileState StateOf(const struct stat& status) {
  return FileState{.size = static_cast<std::uint64_t>(status.st_size),
                   .mtime_ns = Nanoseconds(status.st_mtim.tv_sec, status.st_mtim.tv_nsec),
                   .ctime_ns = Nanoseconds(status.st_ctim.tv_sec, status.st_ctim.tv_nsec)};
}

HRESULT BindingOf(int fd, const struct stat& status, InodeBinding* binding) {
  const os::Calls& sys = os::Active();
  *binding = InodeBinding{};
  binding->device = static_cast<std::uint64_t>(status.st_dev);
  binding->inode = static_cast<std::uint64_t>(status.st_ino);
  int generation = 0;
  if (sys.get_inode_generation(fd, &generation) == 0) {
    binding->generation = static_cast<std::uint32_t>(generation);
  } else if (!KeepsNoInodeFlags(errno)) {
    return LastError(Operation::kRead);
  }
  struct statx extended {};
  if (sys.fstatx(fd, STATX_BTIME, &extended) == 0) {
    if ((extended.stx_mask & STATX_BTIME) != 0) {
      binding->birth_ns = Nanoseconds(extended.stx_btime.tv_sec, extended.stx_btime.tv_nsec);
    }
  } else if (errno != ENOSYS && errno != EINVAL) {
    return LastError(Operation::kRead);
  }
  return S_OK;
}

std::string CurrentBoot() {
  const os::Calls& sys = os::Active();
  const Descriptor file(
      RetryOnInterrupt([&] { return sys.openat(AT_FDCWD, kBootId, O_RDONLY | O_CLOEXEC, 0); }));
  if (!file.is_open()) return {};
  char text[64];
  const ssize_t length =
      RetryOnInterrupt([&] { return sys.pread(file.get(), text, sizeof text, 0); });
  std::string boot(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  // One word of the record.
  return boot.find(' ') == std::string::npos ? boot : std::string();
}

std::string FormatBackupRecord(const BackupRecord& record) {
  std::string text(kRecordStart);
  AppendNumber(&text, record.binding.device);
  AppendNumber(&text, record.binding.inode);
  AppendNumber(&text, record.binding.generation);
  AppendNumber(&text, record.binding.birth_ns);
  AppendState(&text, record.before);
  if (record.written && !record.finished) {
    AppendWord(&text, kWrittenWord);
    AppendWord(&text, record.written_boot);
    AppendState(&text, *record.written);
  }
  if (record.finished) {
    AppendWord(&text, kFinishedWord);
    AppendState(&text, *record.finished);
  }
  return text;
}

std::optional<BackupRecord> ParseBackupRecord(std::string_view text) {
  if (!text.starts_with(kRecordStart)) return std::nullopt;
  Words words(text.substr(kRecordStart.size()));
  BackupRecord record;
  if (!words.Take(&record.binding.device) || !words.Take(&record.binding.inode) ||
      !words.Take(&record.binding.generation) || !words.Take(&record.binding.birth_ns) ||
      !words.Take(&record.before)) {
    return std::nullopt;
  }
  if (words.AtEnd()) return record;
  std::string_view word;
  FileState state;
  if (!words.Take(&word) || !(word == kWrittenWord || word == kFinishedWord)) return std::nullopt;
  if (word == kWrittenWord) {
    std::string_view boot;
    if (!words.Take(&boot) || !words.Take(&state)) return std::nullopt;
    record.written = state;
    record.written_boot = boot;
  } else {
    if (!words.Take(&state)) return std::nullopt;
    record.finished = state;
  }
  if (!words.AtEnd()) return std::nullopt;
  return record;
}

HRESULT FindBackup(int folder_fd, const std::string& name, int fd, const struct stat& file,
                   Descriptor* backup, BackupVerdict* verdict) {
  const os::Calls& sys = os::Active();
  const std::string backup_name = BackupNameOf(name, file.st_ino);
  // Looked at first without a descriptor: almost always there is nothing,
  // and a run short of descriptors still reads the file.
  struct stat named {};
  if (sys.fstatat(folder_fd, backup_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? S_FALSE : LastError(Operation::kOpen);
  }
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1) return S_FALSE;
  *verdict = BackupVerdict::kForeign;
  // Only the file's owner (or root, who gives it that owner) makes a
  // backup of it: anyone else's file at the name is theirs, and not opened.
  const uid_t user = sys.geteuid();
  if (named.st_uid != file.st_uid || (user != 0 && named.st_uid != user)) return S_OK;
  Descriptor found(RetryOnInterrupt([&] {
    return sys.openat(folder_fd, backup_name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  }));
  if (!found.is_open()) {
    // Gone meanwhile, or swapped for what is not a file of ours.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return S_FALSE;
    return LastError(Operation::kOpen);
  }
  struct stat status {};
  if (sys.fstat(found.get(), &status) != 0) return LastError(Operation::kOpen);
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return S_FALSE;
  if (status.st_uid != file.st_uid || (user != 0 && status.st_uid != user)) return S_OK;
  // Read whole in one call: a record is far shorter than this.
  char value[512];
  const ssize_t length = sys.fgetxattr(found.get(), kBackupMark, value, sizeof value);
  if (length < 0) {
    // Unmarked (or no extended attributes here, where no run makes one).
    if (errno == ENODATA || errno == ENOTSUP) return S_FALSE;
    return errno == ERANGE ? S_OK : LastError(Operation::kOpen);
  }
  const std::optional<BackupRecord> record =
      ParseBackupRecord(std::string_view(value, static_cast<std::size_t>(length)));
  if (!record || !record->binding.Distinct()) return S_OK;
  InodeBinding binding;
  if (HRESULT hr = BindingOf(fd, file, &binding); FAILED(hr)) return hr;
  // A backup holds the file whole as it was when the rewrite began.
  if (binding != record->binding ||
      static_cast<std::uint64_t>(status.st_size) != record->before.size) {
    return S_OK;
  }
  // How far the rewrite got, as far as can be known: its last write is
  // known to be in the file only where it was flushed, or where the system
  // did not restart since (a power loss may have lost part of it).
  std::optional<FileState> left;
  if (record->finished) {
    left = record->finished;
  } else if (record->written && record->written_boot == CurrentBoot()) {
    left = record->written;
  }
  if (!left) {
    *verdict = BackupVerdict::kPutBack;
  } else if (StateOf(file) == *left) {
    *verdict = BackupVerdict::kFinished;
  } else {
    *verdict = BackupVerdict::kChangedSince;
    return S_OK;
  }
  backup->reset(found.release());
  return S_OK;
}

}  // namespace editor
