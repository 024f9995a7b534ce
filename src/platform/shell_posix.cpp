#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure_cause.h"
#include "header.h"
#include "shell.h"
#include "text.h"
#include "title_text.h"

namespace platform {
namespace {

using runtime::FailureCause;
using runtime::LastFailureCause;

struct StatusText {
  HRESULT status;
  const char* name;
  const char* words;
};

// The README's exit status table, in words. Where one status stands for
// several causes (E_ACCESSDENIED, ERROR_NOT_SUPPORTED, ...), the file store
// records which it met, and RecordedCause() words that instead.
constexpr StatusText kStatusTexts[] = {
    {E_INVALIDARG, "E_INVALIDARG", "the new title is too long to store"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "ERROR_FILE_NOT_FOUND", "no such file"},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "ERROR_PATH_NOT_FOUND",
     "a folder on the path does not exist"},
    {HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), "ERROR_TOO_MANY_OPEN_FILES",
     "no file descriptor left"},
    {E_ACCESSDENIED, "E_ACCESSDENIED", "access denied"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
    {HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), "ERROR_SHARING_VIOLATION",
     "another program changed the file while it was being edited"},
    {HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION), "ERROR_LOCK_VIOLATION",
     "another program held the file's lock too long"},
    {HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), "ERROR_NOT_SUPPORTED",
     "the change needs a new file, which cannot replace this one"},
    {HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), "ERROR_FILE_EXISTS",
     "another user's file sits at the name the new file needs beside it"},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "ERROR_DISK_FULL", "the disk is full"},
    {HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), "ERROR_FILE_TOO_LARGE",
     "the new file would pass the file size limit (ulimit -f, or the file system's)"},
    {HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED), "ERROR_DISK_OPERATION_FAILED",
     "the file is retitled, but the change could not be flushed to disk: a crash may still "
     "bring back the old file"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_NAME), "ERROR_INVALID_NAME",
     "a file name the system cannot take (too long, or a loop of links)"},
    {NS_E_FILE_WRITE, "NS_E_FILE_WRITE", "writing failed (an I/O error)"},
    {NS_E_FILE_READ, "NS_E_FILE_READ", "reading failed (an I/O error)"},
    {NS_E_FILE_OPEN_FAILED, "NS_E_FILE_OPEN_FAILED", "not a regular file"},
    {ASF_E_INVALIDHEADER, "ASF_E_INVALIDHEADER", "the ASF header is cut short or malformed"},
    {ASF_E_OVERFLOW, "ASF_E_OVERFLOW", "the stored title is too long to read"},
    {ASF_E_NOHEADEROBJECT, "ASF_E_NOHEADEROBJECT", "not an ASF file"},
    {ASF_E_NODATAOBJECT, "ASF_E_NODATAOBJECT", "no Data object after the ASF header"},
    {ASF_E_NOFILEPROPS, "ASF_E_NOFILEPROPS", "the ASF header has no File Properties object"},
    {ASF_E_HEADERSIZE, "ASF_E_HEADERSIZE", "the ASF header is too large"},
    {NS_E_ATTRIBUTE_READ_ONLY, "NS_E_ATTRIBUTE_READ_ONLY",
     "the title lies in the part of the header a Digital Signature covers"},
    {E_UNEXPECTED, "E_UNEXPECTED", "an internal fault"},
};

// The bytes the user gave for a path (a name that no decoding made cannot
// arise).
std::string FileNameBytes(text::Utf16View name) { return text::EncodeFileName(name).value_or("?"); }

// A name's bytes for a line: C0 controls and DEL as "?", so that a name
// cannot break the line; on a terminal C1 controls too, as titles are
// cleaned there, whether a UTF-8 sequence holds one or a byte that none
// holds is one (an 8-bit terminal takes 0x9B for CSI).
std::string Printable(text::Utf16View name, bool to_terminal) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const text::Utf16Character character = text::CharacterAt(name, i);
    // A byte that no UTF-8 sequence held stands for itself; any other
    // character for its whole code point.
    const std::optional<std::uint8_t> byte = text::EscapedByte(character.value);
    const char32_t shown = byte ? char32_t{*byte} : character.value;
    if (shown < 0x20 || shown == 0x7F || (to_terminal && IsControl(shown))) {
      out.push_back('?');
    } else {
      out += FileNameBytes(name.substr(i, character.length));
    }
    i += character.length;
  }
  return out;
}

// The signal that asked the run to stop, or 0: set by its handler alone,
// read between files.
volatile std::sig_atomic_t stop_signal = 0;

void NoteStopSignal(int signal) { stop_signal = signal; }

// Records held back from standard output before a write.
constexpr std::size_t kOutputChunk = 64 << 10;

// Where a list in the line form is read, a byte-order mark at its start is
// skipped and CR LF ends a line: why a record with this name and title
// would not be read back as it stands, or nothing.
const char* LineFormFault(std::string_view name, std::string_view title) {
  if (name.find_first_of("\t\n") != std::string_view::npos ||
      title.find_first_of("\t\n") != std::string_view::npos) {
    return "a tab or line feed in the name or the title";
  }
  if (title.ends_with('\r')) {
    return "a title that ends in a carriage return, which the line form takes for part of the "
           "line end";
  }
  if (name.starts_with("\xEF\xBB\xBF")) {
    return "a name that starts with a byte-order mark, which the line form skips at the start of "
           "a list";
  }
  return nullptr;
}

// Whether standard output and standard error are one terminal: a record
// printed then lands on the line the progress is drawn on.
bool OutputSharesErrorTerminal() {
  struct stat output {};
  struct stat error {};
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
         ::fstat(STDOUT_FILENO, &output) == 0 && ::fstat(STDERR_FILENO, &error) == 0 &&
         output.st_rdev == error.st_rdev;
}

bool OutputIsRegularFile() {
  struct stat status {};
  return ::fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

// The status of a failed read of the list or write of standard output.
HRESULT ReadStatus(int error) {
  switch (error) {
    case ENOENT:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
      LastFailureCause() = FailureCause::kFileNotReadable;
      return E_ACCESSDENIED;
    case EISDIR:
      LastFailureCause() = FailureCause::kFolder;
      return E_ACCESSDENIED;
    case EMFILE:
    case ENFILE:
      return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    case ENOMEM:
      return E_OUTOFMEMORY;
    case ENAMETOOLONG:
    case ELOOP:
      return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    default:
      return NS_E_FILE_READ;
  }
}
// The status of a failed creation of the undo list.
HRESULT CreateStatus(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
      LastFailureCause() = FailureCause::kFolderNotWritable;
      return E_ACCESSDENIED;
    case EROFS:
      LastFailureCause() = FailureCause::kReadOnlyFileSystem;
      return E_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT:
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    default:
      return ReadStatus(error);
  }
}
HRESULT WriteStatus(int error) {
  if (error == EFBIG) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  return error == ENOSPC || error == EDQUOT ? HRESULT_FROM_WIN32(ERROR_DISK_FULL)
                                            : NS_E_FILE_WRITE;
}

// The words of a cause the file store recorded where it failed, or none.
const char* RecordedCause() {
  switch (LastFailureCause()) {
    case FailureCause::kNone:
      return nullptr;
    case FailureCause::kFolder:
      return "a folder, not a file";
    case FailureCause::kFolderNotSearchable:
      return "no permission to search a folder on the path";
    case FailureCause::kFileNotReadable:
      return "no permission to read the file";
    case FailureCause::kProtectedLink:
      return "a symbolic link of another user's in a shared sticky folder, which the system "
             "forbids following (fs.protected_symlinks)";
    case FailureCause::kReadOnlyFileSystem:
      return "the file system is mounted read-only";
    case FailureCause::kFileNotWritable:
      return "no permission to write the file";
    case FailureCause::kFolderNotWritable:
      return "no permission to make the new file in its folder";
    case FailureCause::kOwnerNotKept:
      return "the new file could not be given the file's owner";
    case FailureCause::kCapabilitiesNotKept:
      return "a write removes the file's capabilities (setcap), which only root may set again";
    case FailureCause::kSetUserIdNotKept:
      return "a write clears the file's set-user-ID bit, which only its owner or root may set again";
    case FailureCause::kSetGroupIdNotKept:
      return "a write clears the file's set-group-ID bit, which only a member of its group or "
             "root may set again";
    case FailureCause::kOwnFileAtTemporaryName:
      return "a file of yours that no run made sits at the name the new file needs beside it "
             "(.asftitle-NAME): move it away";
    case FailureCause::kOthersFileAtTemporaryName:
      return "another user's file sits at the name the new file needs beside it";
    case FailureCause::kFileUnchangeable:
      return "the file is immutable or append-only (chattr)";
    case FailureCause::kFolderUnchangeable:
      return "its folder is immutable or append-only (chattr)";
    case FailureCause::kBackupNotRestored:
      return "an interrupted rewrite left a copy of the file beside it (.asftitle~NAME~INODE), "
             "which could not be put back";
    case FailureCause::kBackupKept:
      return "the rewrite failed and could not put the file back: its copy stays beside it "
             "(.asftitle~NAME~INODE), and the next run puts it back";
    case FailureCause::kFileAtBackupName:
      return "a file that no run made sits at the name the file's copy needs beside it "
             "(.asftitle~NAME~INODE): move it away";
    case FailureCause::kNotTheFilesBackup:
      return "a file that is not this file's own copy (another user's, or one left beside a file "
             "that is gone) sits at the name of the file's copy beside it (.asftitle~NAME~INODE): "
             "check it and move it away";
    case FailureCause::kChangedSinceBackup:
      return "an interrupted rewrite left a copy of the file beside it (.asftitle~NAME~INODE), and "
             "another program changed the file since: the file is left as it is; check it, then "
             "remove the copy";
    case FailureCause::kBackupNotBindable:
      return "the file system cannot tie a copy of the file to it (no extended attributes, or no "
             "inode generation nor birth time), which --keep-links needs";
    case FailureCause::kHardLinks:
      return "the file has several hard links and the change needs a new file: --split-links gives "
             "this name its own, --keep-links rewrites the file in place for every name";
    case FailureCause::kMountPoint:
      return "the file is a mount point (bind-mounted) and the change needs a new file";
    case FailureCause::kOutputTooLarge:
      return "writing it would pass the file size limit (ulimit -f, or the file system's)";
    case FailureCause::kBackupOwnerNotKept:
      return "--keep-links keeps a copy of the file beside it (.asftitle~NAME~INODE), which could "
             "not be given the file's owner: only the owner or root may rewrite it so";
  }
  return nullptr;
}

using Clock = std::chrono::steady_clock;

class ProcessShellImpl final : public Shell {
 public:
  bool Exists(text::Utf16View path) const override {
    struct stat status {};
    return ::stat(FileNameBytes(path).c_str(), &status) == 0;
  }

  bool IsAsfFile(text::Utf16View path) const override {
    // Looked at before it is opened: opening a FIFO releases a writer
    // waiting on it, and opening a device may act on the device.
    const std::string name = FileNameBytes(path);
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    asf::Guid start;
    const bool asf = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                     ::pread(fd, start.bytes.data(), start.bytes.size(), 0) ==
                         static_cast<ssize_t>(start.bytes.size()) &&
                     start == asf::guids::kHeader;
    ::close(fd);
    return asf;
  }

  std::optional<FileIdentity> Identity(text::Utf16View path) const override {
    struct stat status {};
    if (::stat(FileNameBytes(path).c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
  }

  std::optional<FileIdentity> OutputIdentity() const override {
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
  }

  HRESULT ReadList(text::Utf16View path, std::string* bytes) const override {
    const int fd = path.empty() ? STDIN_FILENO
                                : ::open(FileNameBytes(path).c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    // A list in a file is read into room made for it at once: grown as it
    // is read, the string would hold two copies while it moves.
    struct stat list {};
    if (error == 0 && ::fstat(fd, &list) == 0 && S_ISREG(list.st_mode) && list.st_size > 0) {
      bytes->reserve(static_cast<std::size_t>(list.st_size));
    }
    char chunk[64 << 10];
    while (error == 0) {
      const ssize_t length = ::read(fd, chunk, sizeof chunk);
      if (length == 0) break;
      if (length < 0 && errno != EINTR) error = errno;
      if (length > 0) bytes->append(chunk, static_cast<std::size_t>(length));
    }
    if (fd > STDIN_FILENO) ::close(fd);
    if (error == 0) return S_OK;
    const HRESULT status = ReadStatus(error);
    Failed(path.empty() ? text::Utf16View(TEXT("standard input")) : path, status);
    return status;
  }

  void Refused(std::string_view words, text::Utf16View culprit,
               std::string_view hint) const override {
    EndProgress();
    std::string line = "asftitle: " + std::string(words);
    if (!culprit.empty()) line += ": " + Printable(culprit, error_terminal_);
    if (!hint.empty()) line += " (" + std::string(hint) + ")";
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }

  void Failed(text::Utf16View file, HRESULT status) const override {
    EndProgress();
    const auto known = std::find_if(std::begin(kStatusTexts), std::end(kStatusTexts),
                                    [status](const StatusText& text) { return text.status == status; });
    std::string words = known != std::end(kStatusTexts) ? known->words : "failed";
    if (const char* cause = RecordedCause(); cause != nullptr) words = cause;
    // Worded once: the next file's failure has a cause of its own, or none.
    LastFailureCause() = FailureCause::kNone;
    char value[16];
    std::snprintf(value, sizeof value, "0x%08" PRIX32, static_cast<std::uint32_t>(status));
    std::string line = "asftitle: " + Printable(file, error_terminal_) + ": " + words + " (";
    if (known != std::end(kStatusTexts)) line += std::string(known->name) + ", ";
    line += std::string(value) + ")\n";
    std::fputs(line.c_str(), stderr);
  }

  HRESULT ListRecord(text::Utf16View file, const BYTE* value, std::size_t byte_length,
                     bool null_separated) const override {
    const bool to_terminal = records_terminal_;
    text::Utf16 units = text::Utf16LeText({value, byte_length});
    if (to_terminal) std::ranges::replace_if(units, IsControl, u'?');
    const std::optional<std::string> title = text::EncodeText(units);
    if (!title) {
      Refused("the title is not valid UTF-16 (a lone surrogate), which no record can give back",
              file, {});
      return E_INVALIDARG;
    }
    const std::string name = to_terminal ? Printable(file, true) : FileNameBytes(file);
    std::string record;
    if (null_separated) {
      record = name + '\0' + *title + '\0';
    } else {
      if (const char* fault = to_terminal ? nullptr : LineFormFault(name, *title)) {
        Refused(std::string(fault) + " (list with -0)", file, {});
        return E_INVALIDARG;
      }
      record = name + '\t' + *title + '\n';
    }
    // On the terminal progress is drawn on, the record takes the progress
    // line's place, and the line is drawn again below it.
    const bool over_progress = to_terminal && progress_shown_ && output_shares_error_terminal_;
    if (over_progress) {
      std::fputs("\r\x1b[K", stderr);
      progress_shown_ = false;
    }
    held_output_ += record;
    // A terminal shows each record as it comes; elsewhere a group's records
    // go out in one write where they fit.
    if (to_terminal || held_output_.size() >= kOutputChunk) {
      if (const HRESULT hr = WriteHeldOutput(); FAILED(hr)) return hr;
    }
    if (over_progress) {
      std::fputs(progress_line_.c_str(), stderr);
      progress_shown_ = true;
    }
    return S_OK;
  }

  bool StandardOutputIsTerminal() const override { return OutputIsTerminal(); }

  HRESULT CreateUndoList(text::Utf16View path, bool check_only) const override {
    const std::string name = FileNameBytes(path);
    struct stat status {};
    if (check_only) return ::lstat(name.c_str(), &status) == 0 ? UndoListExists(path) : S_OK;
    // O_EXCL: a name that exists, a symbolic link too, is never opened.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return UndoListExists(path);
      const HRESULT failure = CreateStatus(errno);
      Failed(path, failure);
      return failure;
    }
    records_fd_ = fd;
    records_name_ = text::Utf16(path);
    records_terminal_ = false;
    output_regular_ = true;
    return S_OK;
  }

  HRESULT FlushOutput() const override { return WriteHeldOutput(); }

  HRESULT MakeOutputDurable() const override {
    if (const HRESULT hr = WriteHeldOutput(); FAILED(hr)) return hr;
    if (!output_regular_) return S_OK;
    // The first time, its whole file system: the shell may have just made
    // the file, whose name only a flush of its folder (not known here)
    // makes durable. Then its data alone.
    int synced = 0;
    do {
      synced = output_named_ ? ::fdatasync(records_fd_) : ::syncfs(records_fd_);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) return OutputFailed();
    output_named_ = true;
    return S_OK;
  }

  std::optional<std::uint64_t> HoldFileSystem(int fd) const override {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    for (const auto& [held_device, held_fd] : file_systems_) {
      if (held_device == device) return device;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    file_systems_.emplace_back(device, copy);
    return device;
  }

  std::vector<std::uint64_t> FlushFileSystems() const override {
    std::vector<std::uint64_t> failed;
    for (const auto& [device, fd] : file_systems_) {
      if (::syncfs(fd) != 0) failed.push_back(device);
      ::close(fd);
    }
    file_systems_.clear();
    return failed;
  }

  void CatchStopSignals() const override {
    struct sigaction action {};
    action.sa_handler = NoteStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls under way go on; a second signal finds the default back.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      // One ignored from the start (nohup, a background job) stays so.
      struct sigaction before {};
      if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
      ::sigaction(signal, &action, nullptr);
    }
  }

  std::string_view StopSignal() const override {
    switch (stop_signal) {
      case 0:
        return {};
      case SIGINT:
        return "SIGINT";
      case SIGTERM:
        return "SIGTERM";
      case SIGHUP:
        return "SIGHUP";
      default:
        return "a signal";
    }
  }

  std::size_t DescriptorLimit(std::size_t cap) const override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= cap) {
      return cap;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
  }

  void Progress(std::size_t done, std::size_t total) const override {
    if (!error_terminal_) return;
    const Clock::time_point now = Clock::now();
    if (!progress_start_) progress_start_ = now;
    if (!ProgressDue(*progress_start_, now)) return;
    char line[64];
    std::snprintf(line, sizeof line, "\rasftitle: %zu of %zu files\x1b[K", done, total);
    ShowProgress(line, now);
  }

  void EndProgress() const override {
    if (!progress_shown_) return;
    std::fputs("\r\x1b[K", stderr);
    progress_shown_ = false;
    copy_shown_ = false;
  }

  void Summary(std::string_view words) const override {
    if (!error_terminal_) return;
    EndProgress();
    std::fputs(("asftitle: " + std::string(words) + "\n").c_str(), stderr);
  }

  void CopyProgress(std::uint64_t done, std::uint64_t total) const override {
    if (!error_terminal_) return;
    if (done >= total) {
      copy_start_.reset();
      // The files' progress, drawn over a short copy, stays.
      if (copy_shown_) EndProgress();
      return;
    }
    const Clock::time_point now = Clock::now();
    // Each copy has its second, whatever became of the one before.
    if (done == 0 || !copy_start_) copy_start_ = now;
    if (!ProgressDue(*copy_start_, now)) return;
    constexpr std::uint64_t kMebibyte = 1 << 20;
    char line[96];
    std::snprintf(line, sizeof line, "\rasftitle: copied %" PRIu64 "%% (%" PRIu64 " of %" PRIu64
                  " MiB)\x1b[K", done * 100 / total, done / kMebibyte, total / kMebibyte);
    ShowProgress(line, now);
    copy_shown_ = true;
  }

 private:
  // Whether the progress of work begun at `start` is to be drawn at `now`:
  // quick work shows nothing; long work is redrawn a few times a second,
  // each line left to be read until the next replaces it.
  bool ProgressDue(Clock::time_point start, Clock::time_point now) const {
    if (now - start < std::chrono::seconds(1)) return false;
    return !progress_shown_ || now - progress_drawn_ >= std::chrono::milliseconds(250);
  }

  void ShowProgress(const char* line, Clock::time_point now) const {
    progress_line_ = line;
    std::fputs(line, stderr);
    progress_shown_ = true;
    copy_shown_ = false;
    progress_drawn_ = now;
  }

  // Writes the records held back. Where the write fails part way and
  // their file is a regular file, what it wrote is cut off again, so
  // that the file ends after a whole record: the run changes no file
  // after this, and a cut record would be no record to apply.
  HRESULT WriteHeldOutput() const {
    std::size_t written = 0;
    int error = 0;
    while (written < held_output_.size() && error == 0) {
      const ssize_t length =
          ::write(records_fd_, held_output_.data() + written, held_output_.size() - written);
      if (length > 0) {
        written += static_cast<std::size_t>(length);
      } else if (length == 0 || errno != EINTR) {
        error = length == 0 ? EIO : errno;
      }
    }
    held_output_.clear();
    if (error == 0) return S_OK;
    if (written > 0 && output_regular_) CutOutputBack(records_fd_, written);
    errno = error;
    return OutputFailed();
  }

  // Takes the last `length` bytes written off the records' file, where they
  // are still its end (no other writer has added to it since).
  static void CutOutputBack(int fd, std::size_t length) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat status {};
    if (end < 0 || ::fstat(fd, &status) != 0 || status.st_size != end) return;
    while (::ftruncate(fd, end - static_cast<off_t>(length)) != 0 && errno == EINTR) {
    }
  }

  HRESULT OutputFailed() const {
    const HRESULT status = WriteStatus(errno);
    if (status == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)) {
      LastFailureCause() = FailureCause::kOutputTooLarge;
    }
    Failed(records_name_, status);
    return status;
  }

  HRESULT UndoListExists(text::Utf16View path) const {
    Refused("the undo list's file exists already", path,
            "an undo list never overwrites a file: give --undo a new name, or move that file "
            "away");
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  }

  // Where the records go (standard output, or the undo list's file), asked
  // once: a batch prints a record a file.
  mutable int records_fd_ = STDOUT_FILENO;
  mutable text::Utf16 records_name_ = TEXT("standard output");
  mutable bool records_terminal_ = OutputIsTerminal();
  mutable bool output_regular_ = OutputIsRegularFile();
  mutable bool output_named_ = false;  // its name made durable
  // Whole records not yet written.
  mutable std::string held_output_;
  // Where a name is cleaned as for a terminal, and progress is shown.
  const bool error_terminal_ = ::isatty(STDERR_FILENO) == 1;
  mutable std::optional<Clock::time_point> progress_start_;
  mutable Clock::time_point progress_drawn_;
  mutable bool progress_shown_ = false;
  mutable bool copy_shown_ = false;    // the line shown is a copy's
  mutable std::string progress_line_;  // as last drawn
  const bool output_shares_error_terminal_ = OutputSharesErrorTerminal();
  mutable std::optional<Clock::time_point> copy_start_;
  // Device and descriptor of each file system held for FlushFileSystems: a
  // group of files rarely spans more than one or two.
  mutable std::vector<std::pair<std::uint64_t, int>> file_systems_;
};

}  // namespace

const Shell& ProcessShell() {
  static const ProcessShellImpl shell;
  return shell;
}

}  // namespace platform
