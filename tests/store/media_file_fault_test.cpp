// Fault injection: each system call of each operation fails in turn, and
// none loses the original or leaves a file behind.
#include "media_file_fixture.h"

namespace editor {
namespace {

enum class Expect {
  kFailure,            // a failure status, the original exactly as it was
  kFailureAfterRename, // the new file is complete at the path, but not known durable
  kSuccess,            // the failure is harmless (best-effort step) or retried
};

struct Operation {
  const char* name;
  // Adds further planned faults (such as a fallback forced for the whole run).
  std::vector<Fault> setup;
  // Runs the operation on an opened file; Open itself when null.
  std::function<HRESULT(MediaFile&)> write;
  // What the file becomes on success.
  std::function<Bytes(const Bytes& original)> result;
};

const Bytes kOriginal = Pattern(200 * 1024 + 17, 1);
const Bytes kNewHeader = Pattern(7000, 200);
constexpr std::size_t kOldHeaderSize = 3000;

std::vector<Operation> Operations() {
  const auto in_place = [](const Bytes& original) {
    return Concatenate(kNewHeader, original, kNewHeader.size());
  };
  const auto replaced = [](const Bytes& original) {
    return Concatenate(kNewHeader, original, kOldHeaderSize);
  };
  const auto write_in_place = [](MediaFile& file) {
    return file.WriteInPlace(kNewHeader, First(kOriginal, kNewHeader.size()));
  };
  const auto replace = [](MediaFile& file) {
    return file.Replace(kNewHeader, First(kOriginal, kOldHeaderSize));
  };
  const Fault no_tmpfile = FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP);
  const Fault no_copy_file_range = FailCall(Call::kCopyFileRange, 0, EXDEV);
  return {
      {"Open", {}, nullptr, [](const Bytes& original) { return original; }},
      {"WriteInPlace", {}, write_in_place, in_place},
      {"Replace", {}, replace, replaced},
      {"Replace without O_TMPFILE", {no_tmpfile}, replace, replaced},
      {"Replace copying through a buffer", {no_copy_file_range}, replace, replaced},
  };
}

// Where a call sits in the run decides what its failure must lead to.
Expect ExpectedAfter(const Operation& operation, const std::vector<Call>& calls,
                     std::size_t index, int error) {
  const Call call = calls[index];
  if (error == EINTR || error == 0) return Expect::kSuccess;  // retried, or continued
  if (operation.write == nullptr) return Expect::kFailure;
  // A write first removes a leftover, only best effort: its calls run from
  // the write's first openat (the leftover's) to that file's close. One that
  // stays harms no write in place, but holds the name a new file needs.
  const auto at = static_cast<std::ptrdiff_t>(index);
  const auto cleanup = std::find(calls.begin(), calls.end(), Call::kOpenat);
  const auto cleanup_end = std::find(cleanup, calls.end(), Call::kClose);
  if (at >= cleanup - calls.begin() && at <= cleanup_end - calls.begin()) {
    const bool removed = call == Call::kClose;
    return removed || !std::string_view(operation.name).starts_with("Replace") ? Expect::kSuccess
                                                                               : Expect::kFailure;
  }
  if (call == Call::kOpenatTmpfile && error == EOPNOTSUPP) return Expect::kSuccess;
  // A replacement's second openat opens the folder for reading; one that may
  // not be read (a drop box) is named and flushed another way.
  const bool folder_opened = std::count(calls.begin(), calls.begin() + at + 1, Call::kOpenat) == 2;
  if (call == Call::kOpenat && error == EACCES && folder_opened &&
      std::string_view(operation.name).starts_with("Replace")) {
    return Expect::kSuccess;
  }
  if (call == Call::kCopyFileRange && error == EXDEV) return Expect::kSuccess;
  // The temporary mark, the last attribute set before the data, finding no
  // room left: the new file goes unmarked.
  const bool data_next = index + 1 < calls.size() &&
                         (calls[index + 1] == Call::kFtruncate || calls[index + 1] == Call::kFsync);
  if (call == Call::kFsetxattr && error == ENOSPC && data_next) return Expect::kSuccess;
  for (std::size_t i = 0; i < index; ++i) {
    if (calls[i] == Call::kRenameat) {
      // Removing the temporary mark is best effort, not knowing the new
      // file's times only stops a second write, and the old file's
      // descriptor is only read from: its close cannot lose data.
      const bool harmless = call == Call::kFremovexattr || call == Call::kFstat ||
                            (call == Call::kClose && calls[index - 1] == Call::kFremovexattr);
      return harmless ? Expect::kSuccess : Expect::kFailureAfterRename;
    }
  }
  // After a durable in-place write, not knowing the new time only stops a
  // second write.
  if (call == Call::kFstat && index > 0 && calls[index - 1] == Call::kFdatasync) {
    return Expect::kSuccess;
  }
  return Expect::kFailure;
}

class MediaFileFaultTest : public MediaFileTest {
 protected:
  // Runs the operation under the given faults; returns its status and the
  // calls it made (for a write, the calls after Open).
  struct Run {
    HRESULT status = E_FAIL;
    std::vector<Call> calls;
  };

  Run RunOperation(const Operation& operation, const std::vector<Fault>& faults) {
    Run run;
    std::unique_ptr<MediaFile> file;
    if (operation.write != nullptr) {
      OpenOrFail(path_, &file);
      // (The failure to open is recorded; the caller finds E_FAIL.)
      if (file == nullptr) return run;
    }
    {
      FaultInjector injector;
      for (const Fault& fault : operation.setup) injector.Add(fault);
      for (const Fault& fault : faults) injector.Add(fault);
      run.status = operation.write != nullptr ? operation.write(*file) : MediaFile::Open(path_, &file);
      run.calls = injector.calls();
    }
    if (operation.write == nullptr && SUCCEEDED(run.status)) {
      Bytes start(16);
      EXPECT_EQ(file->ReadAt(0, start), S_OK);
    }
    file.reset();
    return run;
  }

  void Prepare() {
    asftest::WriteFileBytes(path_, original_);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    // A tag kept beside the file, which a replacement must carry (where the
    // file system keeps such attributes at all).
    setxattr(path_.c_str(), "user.rating", "5", 1, 0);
    // And an inode flag (chattr +d), where the file system keeps them.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_NODUMP_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
    // (A run that failed to remove its temporary mark from the new file left
    // it there; each run starts alike.)
    removexattr(path_.c_str(), "user.asftitle.temporary");
    // A leftover of a killed run, so that Open's clean-up has work to do.
    leftover_ = TemporaryNameOf("song.wma");
    asftest::WriteFileBytes(folder_ + "/" + leftover_, Pattern(10, 9));
    setxattr((folder_ + "/" + leftover_).c_str(), "user.asftitle.temporary", "song.wma", 8, 0);
  }

  // The folder's entries; whether Open's best-effort clean-up removed the
  // leftover is checked elsewhere.
  std::set<std::string> EntriesButTheLeftover() const {
    std::set<std::string> entries = Entries(folder_);
    entries.erase(leftover_);
    return entries;
  }

  std::string leftover_;

  const Bytes& original_ = kOriginal;
};

// Each call of a clean run in turn, with its index in the run and how many
// times it has come so far.
template <typename Body>
void ForEachCall(const std::vector<Call>& calls, Body body) {
  std::map<Call, int> seen;
  for (std::size_t index = 0; index < calls.size() && !::testing::Test::HasFatalFailure();
       ++index) {
    body(index, calls[index], ++seen[calls[index]]);
  }
}

// Each call of a clean run made to fail in turn with each error it may
// meet, or to come back short (error 0), under a trace that names it.
template <typename Body>
void ForEachFailure(const std::string& name, const std::vector<Call>& calls, Body body) {
  ForEachCall(calls, [&](std::size_t index, Call call, int occurrence) {
    std::vector<int> errors = {EIO, ENOSPC, EACCES};
    if (RetriedAfterInterrupt(call)) errors.push_back(EINTR);
    if (Transfers(call)) errors.push_back(0);  // 0: a short transfer
    for (const int error : errors) {
      SCOPED_TRACE(name + ": call " + std::to_string(index) + ", " + NameOf(call) + " #" +
                   std::to_string(occurrence) + " -> " +
                   (error == 0 ? std::string("short") : std::string(strerrordesc_np(error))));
      body(index, error,
           error == 0 ? ShortenCall(call, occurrence) : FailCall(call, occurrence, error));
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

// Runs `write` on the file at `path` in a child process, with the `setup`
// faults in force, killed by SIGKILL just before the `occurrence`th `call`.
void RunKilledBefore(const std::string& path, Call call, int occurrence,
                     const std::vector<Fault>& setup,
                     const std::function<HRESULT(MediaFile&)>& write) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::unique_ptr<MediaFile> file;
    if (FAILED(MediaFile::Open(path, &file))) _exit(2);
    FaultInjector injector;
    for (const Fault& fault : setup) injector.Add(fault);
    injector.Add(BeforeCall(call, occurrence, [] { kill(getpid(), SIGKILL); }));
    write(*file);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(MediaFileFaultTest, NoFailingCallLosesTheOriginalOrLeavesAFile) {
  for (const Operation& operation : Operations()) {
    Prepare();
    const Run clean = RunOperation(operation, {});
    ASSERT_EQ(clean.status, S_OK) << operation.name;
    const Bytes expected = operation.result(original_);
    ASSERT_TRUE(HasBytes(path_, expected)) << operation.name;

    ForEachFailure(operation.name, clean.calls,
                   [&](std::size_t index, int error, const Fault& fault) {
                     Prepare();
                     const int descriptors = OpenDescriptorCount();
                     const Run run = RunOperation(operation, {fault});
                     EXPECT_EQ(OpenDescriptorCount(), descriptors);

                     EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
                     switch (ExpectedAfter(operation, run.calls, index, error)) {
                       case Expect::kFailure:
                         EXPECT_TRUE(FAILED(run.status)) << std::hex << run.status;
                         EXPECT_TRUE(HasBytes(path_, original_));
                         break;
                       case Expect::kFailureAfterRename:
                         EXPECT_TRUE(FAILED(run.status)) << std::hex << run.status;
                         EXPECT_TRUE(HasBytes(path_, expected));
                         break;
                       case Expect::kSuccess:
                         EXPECT_EQ(run.status, S_OK);
                         EXPECT_TRUE(HasBytes(path_, expected));
                         break;
                     }
                     EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
                   });
  }
}

// A run killed before any of its calls leaves the old or the new file, and at
// most a temporary file that the next write removes.
TEST_F(MediaFileFaultTest, AKilledRunLeavesTheOldOrTheNewFile) {
  for (const Operation& operation : Operations()) {
    if (operation.write == nullptr) continue;
    Prepare();
    const Run clean = RunOperation(operation, {});
    const Bytes expected = operation.result(original_);
    ForEachCall(clean.calls, [&](std::size_t index, Call call, int occurrence) {
      SCOPED_TRACE(std::string(operation.name) + ": killed before call " + std::to_string(index) +
                   ", " + NameOf(call) + " #" + std::to_string(occurrence));
      Prepare();
      ASSERT_NO_FATAL_FAILURE(
          RunKilledBefore(path_, call, occurrence, operation.setup, operation.write));

      const Bytes now = asftest::ReadFileBytes(path_);
      EXPECT_TRUE(now == original_ || now == expected);
      EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
      for (const std::string& name : Entries(folder_)) {
        EXPECT_TRUE(name == "song.wma" || name == leftover_) << name;
      }
      std::unique_ptr<MediaFile> file;
      ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
      ASSERT_EQ(file->WriteInPlace(First(now, 16), First(now, 16)), S_OK);
      EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
    });
  }
}

// The ways a rewrite that keeps a file's hard links can go.
struct Rewrite {
  const char* name;
  std::size_t new_header_size;
  std::vector<Fault> setup;
};

std::vector<Rewrite> Rewrites() {
  return {
      {"media copied from the backup", 7000, {}},
      {"grown by whole blocks", kOldHeaderSize + 4096, {}},
      {"blocks not inserted", kOldHeaderSize + 4096, {FailCall(Call::kFallocate, 0, EOPNOTSUPP)}},
      {"backup named from the start", 7000, {FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP)}},
  };
}

class RewriteFaultTest : public MediaFileFaultTest {
 protected:
  void PrepareLinked() {
    std::filesystem::remove(other_);
    Prepare();
    ASSERT_EQ(link(path_.c_str(), other_.c_str()), 0);
  }

  // Beside the file's names (and the leftover), at most its backup, holding
  // the file's bytes as they are now: a next run that puts it back changes
  // nothing.
  void ExpectNothingElseBeside(const Bytes& now) {
    for (const std::string& name : EntriesButTheLeftover()) {
      if (name == "song.wma" || name == "other.wma") continue;
      EXPECT_EQ(name, BackupNameOf("song.wma", StatOf(path_).st_ino));
      EXPECT_TRUE(HasBytes(folder_ + "/" + name, now));
    }
  }

  // The original file rewritten as `header` and its media, keeping its links.
  HRESULT RewriteKeepingLinks(MediaFile& file, const Bytes& header) const {
    return file.Replace(header, First(original_, kOldHeaderSize), WriteWay::kKeepLinks);
  }

  const std::string other_ = folder_ + "/other.wma";
};

// Every call of a rewrite that keeps the links failing in turn, or coming
// back short: the file, at both names, is as it was, or rewritten where the
// failure did no harm (or came after the backup was removed, not yet known
// to be on disk).
TEST_F(RewriteFaultTest, NoFailingCallLosesTheFile) {
  for (const Rewrite& rewrite : Rewrites()) {
    const Bytes header = Pattern(rewrite.new_header_size, 200);
    const Bytes expected = Concatenate(header, original_, kOldHeaderSize);
    const Operation operation{
        rewrite.name, rewrite.setup,
        [&](MediaFile& file) { return RewriteKeepingLinks(file, header); },
        nullptr};
    ASSERT_NO_FATAL_FAILURE(PrepareLinked());
    const Run clean = RunOperation(operation, {});
    ASSERT_EQ(clean.status, S_OK) << rewrite.name;
    ASSERT_TRUE(HasBytes(other_, expected)) << rewrite.name;

    ForEachFailure(rewrite.name, clean.calls, [&](std::size_t, int, const Fault& fault) {
      ASSERT_NO_FATAL_FAILURE(PrepareLinked());
      const ino_t inode = StatOf(path_).st_ino;
      const int descriptors = OpenDescriptorCount();
      const Run run = RunOperation(operation, {fault});
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
      const Bytes now = asftest::ReadFileBytes(path_);
      if (SUCCEEDED(run.status)) {
        EXPECT_TRUE(now == expected);
      } else {
        EXPECT_TRUE(now == original_ || (run.status == kStatusRenameNotDurable && now == expected))
            << std::hex << run.status;
      }
      EXPECT_TRUE(HasBytes(other_, now));
      EXPECT_EQ(StatOf(path_).st_ino, inode);
      EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
      ExpectNothingElseBeside(now);
    });
  }
}

// A rewrite killed before any of its calls leaves, at both names, the old or
// the new file, or a backup of the old one that the next write puts back
// before it writes; once the rewrite made its last write (its record says
// so), the new file, whose backup the next write removes.
TEST_F(RewriteFaultTest, AKilledRewriteIsPutBackByTheNextWrite) {
  for (const Rewrite& rewrite : Rewrites()) {
    const Bytes header = Pattern(rewrite.new_header_size, 200);
    const Bytes expected = Concatenate(header, original_, kOldHeaderSize);
    const auto replace = [&](MediaFile& file) { return RewriteKeepingLinks(file, header); };
    ASSERT_NO_FATAL_FAILURE(PrepareLinked());
    const Run clean = RunOperation({rewrite.name, rewrite.setup, replace, nullptr}, {});
    ForEachCall(clean.calls, [&](std::size_t index, Call call, int occurrence) {
      SCOPED_TRACE(std::string(rewrite.name) + ": killed before call " + std::to_string(index) +
                   ", " + NameOf(call) + " #" + std::to_string(occurrence));
      ASSERT_NO_FATAL_FAILURE(PrepareLinked());
      const ino_t inode = StatOf(path_).st_ino;
      const std::string backup = folder_ + "/" + BackupNameOf("song.wma", inode);
      ASSERT_NO_FATAL_FAILURE(RunKilledBefore(path_, call, occurrence, rewrite.setup, replace));

      const Bytes now = asftest::ReadFileBytes(path_);
      const bool backup_left = std::filesystem::exists(backup);
      const std::optional<BackupRecord> record =
          backup_left ? BackupRecordAt(backup) : std::nullopt;
      // Its last write made (the system did not restart since), or flushed.
      const bool finished = record && (record->written || record->finished);
      if (backup_left) {
        EXPECT_TRUE(record.has_value());
        EXPECT_TRUE(HasBytes(backup, original_));
      }
      if (!backup_left || finished) {
        EXPECT_TRUE(now == original_ || now == expected);
      }
      std::unique_ptr<MediaFile> file;
      ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
      Bytes start(16);
      ASSERT_EQ(file->ReadAt(0, start), S_OK);
      ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
      file.reset();
      const Bytes after = asftest::ReadFileBytes(path_);
      EXPECT_TRUE(backup_left && !finished ? after == original_ : after == now);
      EXPECT_TRUE(HasBytes(other_, after));
      EXPECT_EQ(StatOf(path_).st_ino, inode);
      EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other.wma"}));
    });
  }
}

// A rewrite killed after its last write (before it flushed the file, or
// before it removed its backup): the next write keeps the rewritten file
// and removes the backup, putting nothing back. Where another program
// changed the file since (through the other name, a write that even puts
// the times back), it is left as it is, the backup kept, and the write
// refused. After a restart, a file not known to be flushed is put back.
TEST_F(RewriteFaultTest, AFinishedRewriteIsNeverUndoneNorIsALaterChange) {
  enum class Outcome { kKept, kRefused, kPutBack };
  struct Case {
    const char* name;
    bool before_flush;  // else before the backup's removal
    bool changed_since;
    bool restarted;
    Outcome outcome;
  } const cases[] = {
      {"killed before the flush", true, false, false, Outcome::kKept},
      {"killed before the flush, changed since", true, true, false, Outcome::kRefused},
      {"killed before the flush, restarted", true, false, true, Outcome::kPutBack},
      {"killed before the removal", false, false, false, Outcome::kKept},
      {"killed before the removal, changed since", false, true, false, Outcome::kRefused},
      {"killed before the removal, restarted", false, false, true, Outcome::kKept},
      {"killed before the removal, restarted, changed since", false, true, true, Outcome::kRefused},
  };
  for (const Rewrite& rewrite : Rewrites()) {
    const Bytes header = Pattern(rewrite.new_header_size, 200);
    const Bytes expected = Concatenate(header, original_, kOldHeaderSize);
    const auto replace = [&](MediaFile& file) { return RewriteKeepingLinks(file, header); };
    ASSERT_NO_FATAL_FAILURE(PrepareLinked());
    const Run clean = RunOperation({rewrite.name, rewrite.setup, replace, nullptr}, {});
    // The backup's removal is the rewrite's last unlinkat; the file's flush
    // the last fsync before it.
    const auto removal =
        std::find(clean.calls.rbegin(), clean.calls.rend(), Call::kUnlinkat).base();
    const auto flushes = static_cast<int>(std::count(clean.calls.begin(), removal, Call::kFsync));
    const auto removals =
        static_cast<int>(std::count(clean.calls.begin(), clean.calls.end(), Call::kUnlinkat));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(rewrite.name) + ", " + c.name);
      ASSERT_NO_FATAL_FAILURE(PrepareLinked());
      const std::string backup = folder_ + "/" + BackupNameOf("song.wma", StatOf(path_).st_ino);
      ASSERT_NO_FATAL_FAILURE(
          RunKilledBefore(path_, c.before_flush ? Call::kFsync : Call::kUnlinkat,
                          c.before_flush ? flushes : removals, rewrite.setup, replace));
      ASSERT_TRUE(HasBytes(path_, expected));
      ASSERT_TRUE(HasBytes(backup, original_));
      if (c.changed_since) {
        OverwriteByteKeepingTimes(other_, static_cast<std::streamoff>(header.size()));
      }
      const Bytes now = asftest::ReadFileBytes(path_);
      const Bytes& read = c.outcome == Outcome::kPutBack ? original_ : now;

      std::unique_ptr<MediaFile> file;
      HRESULT status = E_FAIL;
      Bytes start(16);
      {
        // Another boot: the system's boot cannot be the one recorded.
        FaultInjector injector;
        if (c.restarted) {
          injector.Add(FailPath(Call::kOpenat, "/proc/sys/kernel/random/boot_id", ENOENT));
        }
        ASSERT_EQ(MediaFile::Open(path_, &file), S_OK);
        EXPECT_EQ(file->size(), read.size());
        ASSERT_EQ(file->ReadAt(0, start), S_OK);
        EXPECT_EQ(start, Bytes(read.begin(), read.begin() + 16));
        status = file->WriteInPlace(start, start);
      }
      EXPECT_EQ(status, c.outcome == Outcome::kRefused ? kSharingViolation : S_OK);
      if (c.outcome == Outcome::kRefused) {
        EXPECT_EQ(runtime::LastFailureCause(), runtime::FailureCause::kChangedSinceBackup);
      }
      file.reset();
      EXPECT_TRUE(HasBytes(path_, read));
      EXPECT_TRUE(HasBytes(other_, read));
      std::set<std::string> entries{"song.wma", "other.wma"};
      if (c.outcome == Outcome::kRefused) {
        entries.insert(BackupNameOf("song.wma", StatOf(path_).st_ino));
      }
      EXPECT_EQ(Entries(folder_), entries);
      std::filesystem::remove(backup);
    }
  }
}

// Failures that have another way round: the write still succeeds.
TEST_F(MediaFileFaultTest, ReplaceFindsAnotherWayWhereThereIsOne) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  } const cases[] = {
      {"no O_TMPFILE in the kernel", {FailCall(Call::kOpenatTmpfile, 0, EISDIR)}},
      {"O_TMPFILE refused", {FailCall(Call::kOpenatTmpfile, 0, EINVAL)}},
      {"no copy_file_range", {FailCall(Call::kCopyFileRange, 0, ENOSYS)}},
      {"copy_file_range unsupported", {FailCall(Call::kCopyFileRange, 0, EOPNOTSUPP)}},
      {"copy_file_range refuses midway",
       {ShortenCall(Call::kCopyFileRange, 1), FailCall(Call::kCopyFileRange, 2, EINVAL)}},
      {"ownership kept by an unprivileged user", {FailCall(Call::kFchown, 1, EPERM)}},
      {"a file system without owners", {FailCall(Call::kFchown, 1, ENOSYS)}},
      // An unnamed file is named through /proc/self/fd.
      {"no /proc",
       {FailPath(Call::kFstatat, "/proc/", ENOENT), FailCall(Call::kLinkat, 0, ENOENT)}},
      // FAT through FUSE: the new file's size comes from its last byte.
      {"no ftruncate", {FailCall(Call::kFtruncate, 0, EPERM)}},
      // A drop box (1733): the folder is not opened for reading (openat #1
      // of a write is the leftover's, #2 the folder's).
      {"a folder that may not be read", {FailCall(Call::kOpenat, 2, EACCES)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    const Run run = RunOperation(Operations()[2], c.faults);
    EXPECT_EQ(run.status, S_OK);
    EXPECT_TRUE(HasBytes(path_, Concatenate(kNewHeader, original_, kOldHeaderSize)));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// Where the new file cannot be given its size (FAT through FUSE), a hole at
// the file's end still counts.
TEST_F(MediaFileFaultTest, AHoleAtTheEndIsKeptWithoutFtruncate) {
  Bytes original = Pattern(20000, 1);
  original.resize(100000, 0);
  asftest::WriteFileBytes(path_, Pattern(20000, 1));
  ASSERT_EQ(truncate(path_.c_str(), 100000), 0);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  FaultInjector injector;
  injector.Add(FailCall(Call::kFtruncate, 0, EPERM));
  const Bytes header = Pattern(3000, 2);
  EXPECT_EQ(file->Replace(header, First(original, 1000)), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, 1000)));
}

// The rename is done when the folder's flush fails: the status says so,
// apart from the failures that leave the file as it was.
TEST_F(MediaFileFaultTest, AFolderNotFlushedAfterTheRenameSaysTheFileIsRetitled) {
  Prepare();
  // (fsync #1 is the new file's, #2 the folder's.)
  const Run run = RunOperation(Operations()[2], {FailCall(Call::kFsync, 2, EIO)});
  EXPECT_EQ(run.status, HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED)) << std::hex << run.status;
  EXPECT_NE(run.status, NS_E_FILE_WRITE);
  EXPECT_TRUE(HasBytes(path_, Concatenate(kNewHeader, original_, kOldHeaderSize)));
}

// Another user's file that the run may write (through its group) would change
// hands if replaced: its owner would lose control of it.
TEST_F(MediaFileFaultTest, ReplaceRefusesToGiveTheFileANewOwner) {
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(strerrordesc_np(error));
    Prepare();
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    const Run run = RunOperation(Operations()[2], {FailCall(Call::kFchown, 1, error)});
    EXPECT_EQ(run.status, E_ACCESSDENIED) << std::hex << run.status;
    EXPECT_TRUE(HasBytes(path_, original_));
    EXPECT_EQ(StatOf(path_).st_uid, 65534u);
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
  }
}

// A file system without modes to set (FAT through FUSE lacks fchmod) takes a
// new file that has the original's mode already; one that would change the
// mode is refused.
TEST_F(MediaFileFaultTest, ReplaceWithoutModesGoesOnWhereTheModeIsRight) {
  struct Case {
    int error;
    mode_t mode;  // 0600 is a new file's mode already
  } const cases[] = {{ENOSYS, 0600}, {ENOSYS, 0640}, {EOPNOTSUPP, 0600}, {EOPNOTSUPP, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strerrordesc_np(c.error)) + ", mode " + std::to_string(c.mode));
    Prepare();
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    const Run run = RunOperation(Operations()[2], {FailCall(Call::kFchmod, 0, c.error)});
    EXPECT_EQ(StatOf(path_).st_mode & 07777, c.mode);
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
    if (c.mode == 0600) {
      EXPECT_EQ(run.status, S_OK);
      EXPECT_TRUE(HasBytes(path_, Concatenate(kNewHeader, original_, kOldHeaderSize)));
    } else {
      EXPECT_EQ(run.status, NS_E_FILE_WRITE) << std::hex << run.status;
      EXPECT_TRUE(HasBytes(path_, original_));
    }
  }
}

// Attributes of the user's data, and those of the system's trusted namespace
// (visible to root only), go with the file or the change is refused.
TEST_F(MediaFileFaultTest, ReplaceRefusesWhereAnAttributeCannotBeCarried) {
  const std::string capabilities = asftest::BindServiceCapability();
  const std::pair<const char*, std::string> attributes[] = {
      {"user.rating", "5"}, {"trusted.origin", "5"}, {"security.capability", capabilities}};
  for (const auto& [name, value] : attributes) {
    SCOPED_TRACE(name);
    Prepare();
    removexattr(path_.c_str(), "user.rating");
    if (setxattr(path_.c_str(), name, value.data(), value.size(), 0) != 0) {
      ASFTEST_SKIP() << "the file system here keeps no " << name << " attributes";
    }
    const Run run = RunOperation(Operations()[2], {FailCall(Call::kFsetxattr, 0, EOPNOTSUPP)});
    EXPECT_TRUE(FAILED(run.status)) << std::hex << run.status;
    EXPECT_TRUE(HasBytes(path_, original_));
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
  }
}

TEST_F(MediaFileFaultTest, ErrorsMapToTheirStatus) {
  enum Step { kOpen, kInPlace, kReplace };  // indexes into Operations()
  const Fault no_copy_file_range = FailCall(Call::kCopyFileRange, 0, ENOSYS);
  struct Case {
    const char* name;
    Step step;
    std::vector<Fault> faults;
    HRESULT expected;
  } const cases[] = {
      {"open refused", kOpen, {FailCall(Call::kOpenat, 0, EACCES)}, E_ACCESSDENIED},
      {"open fails", kOpen, {FailCall(Call::kOpenat, 1, EIO)}, NS_E_FILE_OPEN_FAILED},
      {"no locks", kOpen, {FailCall(Call::kFlock, 1, ENOLCK)}, NS_E_FILE_OPEN_FAILED},
      {"no descriptor left to open", kOpen, {FailCall(Call::kOpenat, 1, EMFILE)}, kTooManyOpenFiles},
      // (openat #1 of a write is the leftover's, #2 the folder's or the file's.)
      {"no descriptor left in the system", kReplace, {FailCall(Call::kOpenat, 2, ENFILE)},
       kTooManyOpenFiles},
      {"no descriptor left for the new file", kReplace, {FailCall(Call::kOpenatTmpfile, 1, EMFILE)},
       kTooManyOpenFiles},
      {"file not writable", kInPlace, {FailCall(Call::kOpenat, 2, EACCES)}, E_ACCESSDENIED},
      {"file immutable", kInPlace, {FailCall(Call::kOpenat, 2, EPERM)}, E_ACCESSDENIED},
      {"file on a read-only mount", kInPlace, {FailCall(Call::kOpenat, 2, EROFS)}, E_ACCESSDENIED},
      {"file not writable, replaced", kReplace, {FailCall(Call::kFaccessat, 1, EACCES)},
       E_ACCESSDENIED},
      {"read-only mount, replaced", kReplace, {FailCall(Call::kFaccessat, 1, EROFS)},
       E_ACCESSDENIED},
      {"disk full", kReplace, {FailCall(Call::kPwrite, 1, ENOSPC)}, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"quota", kReplace, {FailCall(Call::kPwrite, 1, EDQUOT)}, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"past the file size limit", kReplace, {FailCall(Call::kPwrite, 1, EFBIG)},
       HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)},
      {"read-only file system", kReplace, {FailCall(Call::kPwrite, 1, EROFS)}, E_ACCESSDENIED},
      {"write error", kReplace, {FailCall(Call::kPwrite, 1, EIO)}, NS_E_FILE_WRITE},
      {"sync error", kReplace, {FailCall(Call::kFsync, 1, EIO)}, NS_E_FILE_WRITE},
      {"rename refused", kReplace, {FailCall(Call::kRenameat, 1, EACCES)}, E_ACCESSDENIED},
      {"a mount point (a file bind-mounted over the name)", kReplace,
       {FailCall(Call::kRenameat, 1, EBUSY)}, kNotSupported},
      {"a file not made by a run at the temporary name", kReplace,
       {FailCall(Call::kLinkat, 1, EEXIST)}, kFileExists},
      {"disk full while copying", kReplace, {FailCall(Call::kCopyFileRange, 1, ENOSPC)},
       HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"read error while copying", kReplace, {no_copy_file_range, FailCall(Call::kPread, 1, EIO)},
       NS_E_FILE_READ},
      {"read error before writing in place", kInPlace, {FailCall(Call::kPread, 1, EIO)},
       NS_E_FILE_READ},
      // Half the header is written when the write fails: the old bytes go back.
      {"write fails halfway in place", kInPlace,
       {ShortenCall(Call::kPwrite, 1), FailCall(Call::kPwrite, 2, EIO)},
       NS_E_FILE_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    const Run run = RunOperation(Operations()[c.step], c.faults);
    EXPECT_EQ(run.status, c.expected) << std::hex << run.status;
    EXPECT_TRUE(HasBytes(path_, original_));
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
  }
}

// A flush that fails after a write in place: the old bytes go back and the
// failure is the status, the file as it was. Where they cannot go back
// after the new ones were written whole, every reader sees the new title,
// and the status says so: retitled, but perhaps not on disk.
TEST_F(MediaFileFaultTest, AFailedFlushInPlaceSaysWhichHeaderTheFileHolds) {
  constexpr HRESULT kNotDurable = HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED);
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    HRESULT expected;
    bool new_header_stays;
  } const cases[] = {
      {"the flush fails", {FailCall(Call::kFdatasync, 1, EIO)}, NS_E_FILE_WRITE, false},
      {"every flush fails", {FailCall(Call::kFdatasync, 0, EIO)}, NS_E_FILE_WRITE, false},
      {"the flush fails and the old bytes cannot go back",
       {FailCall(Call::kFdatasync, 1, EIO), FailCall(Call::kPwrite, 2, EROFS)}, kNotDurable, true},
      {"the write fails and so does the restore",
       {FailCall(Call::kPwrite, 1, EIO), FailCall(Call::kPwrite, 2, EIO)}, NS_E_FILE_WRITE, false},
  };
  const std::vector<Operation> operations = Operations();
  const Operation& in_place = operations[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    const Run run = RunOperation(in_place, c.faults);
    EXPECT_EQ(run.status, c.expected) << std::hex << run.status;
    EXPECT_TRUE(HasBytes(path_, c.new_header_stays ? in_place.result(original_) : original_));
    EXPECT_EQ(EntriesButTheLeftover(), std::set<std::string>{"song.wma"});
  }
}

}  // namespace
}  // namespace editor
