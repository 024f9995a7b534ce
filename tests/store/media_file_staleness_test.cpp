// Staleness: a file changed on disk since Open is never written.
#include "media_file_fixture.h"

namespace editor {
namespace {

TEST_F(MediaFileTest, AFileChangedSinceOpenIsNotWritten) {
  const Bytes original = Pattern(10000, 1);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } const cases[] = {
      {"appended",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
       }},
      {"touched",
       [](const std::string& path) {
         const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    {.tv_sec = 1000000000, .tv_nsec = 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [](const std::string& path) {
         asftest::WriteFileBytes(path + ".new", Pattern(10000, 1));
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      // Size, time and inode as they were: only the bytes tell.
      {"header rewritten within the same timestamp",
       [](const std::string& path) { OverwriteByteKeepingTimes(path, 50); }},
      // As a program that keeps timestamps does: only the change time tells.
      {"media rewritten, its time put back",
       [](const std::string& path) { OverwriteByteKeepingTimes(path, 9000); }},
      {"removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
  };
  for (const bool in_place : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ", replaced"));
      asftest::WriteFileBytes(path_, original);
      std::unique_ptr<MediaFile> file;
      ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
      c.change(path_);
      const Bytes after_change = BytesOrNone(path_);
      const HRESULT hr = in_place ? file->WriteInPlace(Pattern(500, 2), First(original, 500))
                                  : file->Replace(Pattern(500, 2), First(original, 100));
      EXPECT_EQ(hr, kSharingViolation);
      EXPECT_TRUE(HasBytes(path_, after_change));
      // The file we opened is untouched by us too.
      const bool opened_file_changed = std::string(c.name).starts_with("header");
      const Bytes& opened = opened_file_changed ? after_change : original;
      Bytes first(100);
      ASSERT_EQ(file->ReadAt(0, first), S_OK);
      EXPECT_EQ(first, Bytes(opened.begin(), opened.begin() + 100));
      file.reset();
      std::set<std::string> expected;
      if (std::string(c.name) != "removed") expected.insert("song.wma");
      EXPECT_EQ(Entries(folder_), expected);
    }
  }
}

// Another program, ignoring the lock, writes the file after its media were
// copied: the rename would lose its bytes.
TEST_F(MediaFileTest, AFileChangedDuringTheCopyIsNotReplaced) {
  const Bytes original = Pattern(100000, 1);
  const std::string late = "late bytes";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint64_t at;  // where the late bytes land
  } const cases[] = {
      {"appended",
       [&] { std::ofstream(path_, std::ios::binary | std::ios::app) << late; },
       original.size()},
      {"overwritten within the media, its time put back",
       [&] {
         const struct stat before = StatOf(path_);
         {
           std::fstream stream(path_, std::ios::in | std::ios::out | std::ios::binary);
           stream.seekp(50000);
           stream << late;
         }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
       },
       50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    injector.Add(BeforeCall(Call::kFsync, 1, c.change));
    EXPECT_EQ(file->Replace(Pattern(500, 2), First(original, 100)), kSharingViolation);
    Bytes changed = original;
    changed.resize(std::max<std::size_t>(changed.size(), c.at + late.size()));
    std::copy(late.begin(), late.end(), changed.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_TRUE(HasBytes(path_, changed));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// Another run (or program) takes the temporary name while the new file has
// it: the file at that name is not ours to rename over the original, nor to
// remove.
TEST_F(MediaFileTest, ANewFileTakenFromItsTemporaryNameIsNotRenamed) {
  const Bytes original = Pattern(100000, 1);
  const std::string temporary = folder_ + "/" + TemporaryNameOf("song.wma");
  const Bytes theirs = Pattern(50000, 7);
  const auto take_the_name = [&] {
    ASSERT_EQ(unlink(temporary.c_str()), 0);
    asftest::WriteFileBytes(temporary, theirs);
    setxattr(temporary.c_str(), kTemporaryMark, "", 0, 0);
  };
  asftest::WriteFileBytes(path_, original);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  FaultInjector injector;
  injector.Add(FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP));
  // (flock #1 is the file's exclusive lock, #2 the new file's.)
  injector.Add(BeforeCall(Call::kFlock, 2, take_the_name));
  EXPECT_EQ(file->Replace(Pattern(500, 2), First(original, 100)), kSharingViolation);
  EXPECT_TRUE(HasBytes(path_, original));
  EXPECT_TRUE(HasBytes(temporary, theirs));
}

// A program that ignores the lock changes the header at the last call
// before the write or the rename that is not the final check itself: all
// that prepares the write comes before that check.
TEST_F(MediaFileTest, AChangeJustBeforeTheWriteOrTheRenameIsCaught) {
  const Bytes original = Pattern(100000, 1);
  const auto change = [&] { OverwriteByteKeepingTimes(path_, 50); };
  struct Case {
    const char* name;
    bool in_place;
    Fault fault;
  } const cases[] = {
      // (openat #1 is the leftover's, #2 the file's for writing.)
      {"in place, as the file is opened for writing", true, BeforeCall(Call::kOpenat, 2, change)},
      {"replaced, as the new file is locked", false, BeforeCall(Call::kFlock, 2, change)},
      {"replaced, as the new file is named", false, BeforeCall(Call::kLinkat, 1, change)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    injector.Add(c.fault);
    const HRESULT hr = c.in_place ? file->WriteInPlace(Pattern(500, 2), First(original, 500))
                                  : file->Replace(Pattern(500, 2), First(original, 100));
    EXPECT_EQ(hr, kSharingViolation);
    Bytes changed = original;
    changed[50] = '!';
    EXPECT_TRUE(HasBytes(path_, changed));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// Where flock is made of byte-range locks (NFS, CIFS), as this one is, an
// exclusive lock needs a descriptor open for writing.
int ByteRangeFlock(int fd, int operation) {
  struct flock range {};
  range.l_whence = SEEK_SET;
  const int kind = operation & ~LOCK_NB;
  range.l_type = kind == LOCK_SH ? F_RDLCK : kind == LOCK_EX ? F_WRLCK : F_UNLCK;
  if (fcntl(fd, (operation & LOCK_NB) != 0 ? F_SETLK : F_SETLKW, &range) == 0) return 0;
  if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
  return -1;
}

// A file opened under the exclusive lock there is opened under the shared
// one, made exclusive by the write.
TEST_F(MediaFileTest, WritesWorkWhereLocksAreByteRanges) {
  const Bytes original = Pattern(100000, 1);
  const StoreSettingsFor settings(runtime::HardLinks::kRefuse);
  for (const auto& [exclusive, in_place] : {std::pair{false, true}, std::pair{false, false},
                                            std::pair{true, true}, std::pair{true, false}}) {
    SCOPED_TRACE(in_place ? "in place" : "replaced");
    SCOPED_TRACE(exclusive ? "opened under the exclusive lock" : "opened under the shared lock");
    runtime::ActiveStoreSettings().open_lock =
        exclusive ? runtime::OpenLock::kExclusive : runtime::OpenLock::kShared;
    asftest::WriteFileBytes(path_, original);
    FaultInjector injector;
    os::Active().flock = ByteRangeFlock;
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    ASSERT_NE(file, nullptr);
    const Bytes header = Pattern(500, 2);
    const HRESULT hr = in_place ? file->WriteInPlace(header, First(original, 500))
                                : file->Replace(header, First(original, 100));
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, in_place ? 500 : 100)));
  }
  runtime::ActiveStoreSettings().open_lock = runtime::OpenLock::kShared;
  // A query opens nothing for writing.
  FaultInjector injector;
  os::Active().flock = ByteRangeFlock;
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  for (const auto& record : injector.records()) {
    if (record.call == Call::kOpenat && record.fd >= 0) {
      EXPECT_EQ(fcntl(record.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    }
  }
}

// The file's status as it was when opened, whatever has happened since: a
// file system whose times and sizes cannot tell a change.
struct stat status_at_open;
int StatusAsAtOpen(int fd, struct stat* status) {
  if (fstat(fd, status) != 0) return -1;
  if (status->st_dev == status_at_open.st_dev && status->st_ino == status_at_open.st_ino) {
    *status = status_at_open;
  }
  return 0;
}

// Another program puts its own file at the name just before the new file
// is named: where the file's status cannot tell, the check of the name is
// what keeps the rename from throwing that file away.
TEST_F(MediaFileTest, AFileRenamedOverTheNameIsNotReplacedWhereItsStatusCannotTell) {
  const Bytes original = Pattern(10000, 1);
  asftest::WriteFileBytes(path_, original);
  status_at_open = StatOf(path_);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const auto put_theirs = [&] {
    asftest::WriteFileBytes(path_ + ".theirs", original);
    ASSERT_EQ(rename((path_ + ".theirs").c_str(), path_.c_str()), 0);
  };
  FaultInjector injector;
  os::Active().fstat = StatusAsAtOpen;
  injector.Add(BeforeCall(Call::kLinkat, 1, put_theirs));
  EXPECT_EQ(file->Replace(Pattern(500, 2), First(original, 100)), kSharingViolation);
  EXPECT_NE(StatOf(path_).st_ino, status_at_open.st_ino);
  EXPECT_TRUE(HasBytes(path_, original));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

// Who the process is, as the seam reports it.
bool NoCapabilities(int) { return false; }
bool AllButSettingCapabilities(int capability) { return capability != CAP_SETFCAP; }
uid_t SomeoneElse() { return 12345; }
uid_t Root() { return 0; }
bool InNoGroup(gid_t) { return false; }

// A write clears set-ID bits (unless the writer has CAP_FSETID) and file
// capabilities (whoever writes): an in-place write puts them back, or is
// refused before it writes where this process could not.
TEST_F(MediaFileTest, AnInPlaceWritePutsBackWhatItClearsOrIsRefused) {
  const std::string capabilities = asftest::BindServiceCapability();
  struct Case {
    const char* name;
    mode_t mode;
    bool with_capabilities;
    std::function<void(os::Calls&)> who;
    HRESULT expected;
    runtime::FailureCause cause;
  } const cases[] = {
      {"capabilities, by root", 0644, true, [](os::Calls&) {}, S_OK, runtime::FailureCause::kNone},
      {"capabilities, without CAP_SETFCAP", 0644, true,
       [](os::Calls& sys) { sys.has_capability = AllButSettingCapabilities; }, E_ACCESSDENIED,
       runtime::FailureCause::kCapabilitiesNotKept},
      {"set-user-ID, by its owner", 04755, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.geteuid = Root;
       },
       S_OK, runtime::FailureCause::kNone},
      {"set-user-ID of another user", 04755, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.geteuid = SomeoneElse;
       },
       E_ACCESSDENIED, runtime::FailureCause::kSetUserIdNotKept},
      {"set-group-ID of a group not ours", 02755, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.geteuid = Root;
         sys.in_group = InNoGroup;
       },
       E_ACCESSDENIED, runtime::FailureCause::kSetGroupIdNotKept},
      // Without group execution the bit marks mandatory locking: not cleared.
      {"set-group-ID without group execution", 02745, false,
       [](os::Calls& sys) {
         sys.has_capability = NoCapabilities;
         sys.in_group = InNoGroup;
       },
       S_OK, runtime::FailureCause::kNone},
  };
  const Bytes original = Pattern(10000, 1);
  const Bytes header = Pattern(500, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    if (c.with_capabilities) {
      if (geteuid() != 0) ASFTEST_SKIP() << "needs root to set file capabilities";
      if (setxattr(path_.c_str(), "security.capability", capabilities.data(), capabilities.size(),
                   0) != 0) {
        ASFTEST_SKIP() << "the file system here keeps no file capabilities";
      }
    }
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    c.who(os::Active());
    EXPECT_EQ(file->WriteInPlace(header, First(original, 500)), c.expected);
    EXPECT_EQ(runtime::LastFailureCause(), c.cause);
    EXPECT_TRUE(HasBytes(path_, SUCCEEDED(c.expected) ? Concatenate(header, original, 500)
                                                      : original));
    EXPECT_EQ(StatOf(path_).st_mode & 07777, c.mode);
    if (c.with_capabilities) {
      std::string kept(64, '\0');
      const ssize_t size = getxattr(path_.c_str(), "security.capability", kept.data(), kept.size());
      kept.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
      EXPECT_EQ(kept, capabilities);
    }
  }
}

}  // namespace
}  // namespace editor
