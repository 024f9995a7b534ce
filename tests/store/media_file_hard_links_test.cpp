// A file with several hard links: refused, split or rewritten in place as
// asked, and the backup a rewrite keeps put back by the next write.
#include "media_file_fixture.h"

namespace editor {
namespace {

// Whether the file system at `path` can insert whole blocks into a file
// (FALLOC_FL_INSERT_RANGE): ext4 and XFS.
bool InsertsBlocks(const std::string& path) {
  struct statfs status {};
  return statfs(path.c_str(), &status) == 0 &&
         (status.f_type == 0xEF53 || status.f_type == 0x58465342);
}

// `path` written anew as `bytes`, with `other` a second name of it.
void WriteLinked(const std::string& path, const std::string& other, const Bytes& bytes) {
  std::filesystem::remove(path);
  std::filesystem::remove(other);
  asftest::WriteFileBytes(path, bytes);
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
}

// The way the write plan takes for a file with several hard links whose
// change needs a new file, as `rule` asks.
WriteWay WayFor(runtime::HardLinks rule) {
  switch (rule) {
    case runtime::HardLinks::kRefuse:
      return WriteWay::kRefuse;
    case runtime::HardLinks::kSplit:
      return WriteWay::kSplit;
    case runtime::HardLinks::kKeep:
      return WriteWay::kKeepLinks;
  }
  return WriteWay::kRefuse;
}

// A change that needs a new file, for a file with several hard links: refused
// unless asked; split, this name gets the new file; kept, the one file is
// rewritten (its media moved by whole blocks inserted, or copied back from
// the backup), every name sees it and no backup stays. A write in place
// needs none of this.
TEST_F(MediaFileTest, AHardLinkedFileIsRefusedSplitOrRewrittenAsAsked) {
  using runtime::HardLinks;
  constexpr std::size_t kOldHeader = 2000;
  struct Case {
    const char* name;
    HardLinks hard_links;
    std::size_t new_header;
    HRESULT status;
    bool this_name_new;
    bool other_name_new;
  } const cases[] = {
      {"refused", HardLinks::kRefuse, 9000, kNotSupported, false, false},
      {"split", HardLinks::kSplit, 9000, S_OK, true, false},
      {"kept, the media copied from the backup", HardLinks::kKeep, 9000, S_OK, true, true},
      {"kept, grown by whole blocks", HardLinks::kKeep, kOldHeader + 2 * 4096, S_OK, true, true},
      {"kept, shrunk", HardLinks::kKeep, 700, S_OK, true, true},
  };
  const Bytes original = Pattern(300000, 5);
  const std::string other = folder_ + "/other-name.wma";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(WriteLinked(path_, other, original));
    const ino_t inode = StatOf(path_).st_ino;

    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    const Bytes header = Pattern(c.new_header, 6);
    std::vector<Call> calls;
    {
      FaultInjector recorder;
      EXPECT_EQ(file->Replace(header, First(original, kOldHeader), WayFor(c.hard_links)), c.status);
      calls = recorder.calls();
    }
    const Bytes edited = Concatenate(header, original, kOldHeader);
    EXPECT_TRUE(HasBytes(path_, c.this_name_new ? edited : original));
    EXPECT_TRUE(HasBytes(other, c.other_name_new ? edited : original));
    EXPECT_EQ(StatOf(path_).st_ino == inode, c.hard_links != HardLinks::kSplit);
    EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other-name.wma"}));
    if (c.new_header == kOldHeader + 2 * 4096 && InsertsBlocks(folder_)) {
      // Only the backup was copied.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::kCopyFileRange), 1);
    }
    if (SUCCEEDED(c.status)) {
      EXPECT_EQ(file->size(), edited.size());
      Bytes start(16);
      ASSERT_EQ(file->ReadAt(0, start), S_OK);
      EXPECT_EQ(start, Bytes(header.begin(), header.begin() + 16));
    }
  }
  // A change that fits in place needs no new file: written, for every name.
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes now = asftest::ReadFileBytes(path_);
  const Bytes header = Pattern(100, 7);
  ASSERT_EQ(file->WriteInPlace(header, First(now, 100)), S_OK);
  EXPECT_TRUE(HasBytes(other, Concatenate(header, now, header.size())));
  EXPECT_EQ(StatOf(path_).st_nlink, 2u);
}

// A rewrite killed midway leaves its backup beside the half-written file:
// reads come from the backup, a write puts it back first (in place: the
// inode and its names stay) and goes on from it. What sits at the backup
// name unmarked is the user's: never read, nor written over.
TEST_F(MediaFileTest, ABackupLeftBesideTheFileIsReadAndPutBackByTheNextWrite) {
  const Bytes original = Pattern(50000, 8);
  const Bytes half_written = Pattern(70000, 9);
  asftest::WriteFileBytes(path_, half_written);
  const std::string other = folder_ + "/other-name.wma";
  ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);
  const ino_t inode = StatOf(path_).st_ino;
  const std::string backup = folder_ + "/" + BackupNameOf("song.wma", inode);
  asftest::WriteFileBytes(backup, original);

  {
    // Unmarked: not ours. Read the file as it is; a rewrite keeping the
    // links would rename over it, so it is refused.
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    EXPECT_EQ(file->size(), half_written.size());
    EXPECT_EQ(file->Replace(Pattern(9000, 1), First(half_written, 100), WriteWay::kKeepLinks),
              kFileExists);
    EXPECT_EQ(runtime::LastFailureCause(), runtime::FailureCause::kFileAtBackupName);
    EXPECT_TRUE(HasBytes(backup, original));
    EXPECT_TRUE(HasBytes(path_, half_written));
  }

  ASSERT_EQ(PlantBackup(path_, original), backup);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  EXPECT_EQ(file->size(), original.size());
  Bytes read(original.size());
  ASSERT_EQ(file->ReadAt(0, read), S_OK);
  EXPECT_EQ(read, original);
  EXPECT_TRUE(HasBytes(path_, half_written));  // reading changes nothing

  const Bytes header = Pattern(100, 10);
  ASSERT_EQ(file->WriteInPlace(header, First(original, 100)), S_OK);
  const Bytes expected = Concatenate(header, original, header.size());
  EXPECT_TRUE(HasBytes(path_, expected));
  EXPECT_TRUE(HasBytes(other, expected));
  EXPECT_EQ(StatOf(path_).st_ino, inode);
  EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other-name.wma"}));
}

// What sits at the backup name is trusted only where it is provably this
// file's, made by a run of ours, for the state the file is in: owned by the
// file's owner (and by the user, unless root), marked with a record bound to
// this very inode (another inode that got its number has another
// generation and birth time), holding the bytes the file had. Anything else
// is never read nor copied, and a write is refused; so is one where another
// program changed the file since the rewrite finished. A finished rewrite's
// backup is removed, the file kept.
TEST_F(MediaFileTest, ABackupIsTrustedOnlyWhereItIsProvablyThisFilesOwn) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to give the backup another owner";
  enum class Outcome { kPutBack, kKept, kRefusedNotOurs, kRefusedChanged };
  using Edit = std::function<void(BackupRecord&)>;
  struct Case {
    const char* name;
    bool finished;
    Edit edit;
    std::function<void(const std::string& backup)> then;
    Outcome outcome;
  } const cases[] = {
      {"this file's, cut short", false, {}, {}, Outcome::kPutBack},
      {"this file's, finished", true, {}, {}, Outcome::kKept},
      {"this file's, its last write made since the system started",
       false,
       [&](BackupRecord& r) {
         r.written = StateOf(StatOf(path_));
         r.written_boot = CurrentBoot();
       },
       {},
       Outcome::kKept},
      {"this file's, its last write made before the system restarted",
       false,
       [&](BackupRecord& r) {
         r.written = StateOf(StatOf(path_));
         r.written_boot = "an-earlier-boot";
       },
       {},
       Outcome::kPutBack},
      {"this file's, finished, the file changed since",
       true,
       {},
       [&](const std::string&) { OverwriteByteKeepingTimes(path_, 60000); },
       Outcome::kRefusedChanged},
      {"another user's",
       false,
       {},
       [](const std::string& backup) { ASSERT_EQ(chown(backup.c_str(), 65534, 65534), 0); },
       Outcome::kRefusedNotOurs},
      {"of another inode that got the number",
       false,
       [](BackupRecord& r) {
         if (r.binding.generation) ++*r.binding.generation;
         if (r.binding.birth_ns) ++*r.binding.birth_ns;
       },
       {},
       Outcome::kRefusedNotOurs},
      {"of another device",
       false,
       [](BackupRecord& r) { ++r.binding.device; },
       {},
       Outcome::kRefusedNotOurs},
      {"bound by nothing but the number",
       false,
       [](BackupRecord& r) {
         r.binding.generation.reset();
         r.binding.birth_ns.reset();
       },
       {},
       Outcome::kRefusedNotOurs},
      {"holding fewer bytes than the file had",
       false,
       [](BackupRecord& r) { ++r.before.size; },
       {},
       Outcome::kRefusedNotOurs},
      {"marked with no record",
       false,
       {},
       [](const std::string& backup) {
         ASSERT_EQ(setxattr(backup.c_str(), kBackupMark, "", 0, 0), 0);
       },
       Outcome::kRefusedNotOurs},
      {"marked with a record cut short",
       false,
       {},
       [](const std::string& backup) {
         const std::string cut = FormatBackupRecord(*BackupRecordAt(backup)).substr(0, 30);
         ASSERT_EQ(setxattr(backup.c_str(), kBackupMark, cut.data(), cut.size(), 0), 0);
       },
       Outcome::kRefusedNotOurs},
  };
  const Bytes original = Pattern(50000, 8);
  const Bytes half_written = Pattern(70000, 9);
  const std::string other = folder_ + "/other-name.wma";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(WriteLinked(path_, other, half_written));
    const std::string backup = PlantBackup(path_, original, c.finished, c.edit);
    if (c.then) {
      ASSERT_NO_FATAL_FAILURE(c.then(backup));
    }
    const Bytes now = asftest::ReadFileBytes(path_);
    const Bytes planted = asftest::ReadFileBytes(backup);

    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    const Bytes& read = c.outcome == Outcome::kPutBack ? original : now;
    EXPECT_EQ(file->size(), read.size());
    Bytes start(100);
    ASSERT_EQ(file->ReadAt(0, start), S_OK);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), read.begin()));
    const Bytes header = Pattern(100, 10);
    const HRESULT status = file->WriteInPlace(header, start);
    file.reset();
    switch (c.outcome) {
      case Outcome::kPutBack:
      case Outcome::kKept:
        EXPECT_EQ(status, S_OK);
        EXPECT_TRUE(HasBytes(path_, Concatenate(header, read, header.size())));
        EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other-name.wma"}));
        break;
      case Outcome::kRefusedNotOurs:
      case Outcome::kRefusedChanged:
        EXPECT_EQ(status, c.outcome == Outcome::kRefusedNotOurs ? kFileExists : kSharingViolation);
        EXPECT_EQ(runtime::LastFailureCause(), c.outcome == Outcome::kRefusedNotOurs
                                                   ? runtime::FailureCause::kNotTheFilesBackup
                                                   : runtime::FailureCause::kChangedSinceBackup);
        EXPECT_TRUE(HasBytes(path_, now));
        EXPECT_TRUE(HasBytes(backup, planted));
        break;
    }
    std::filesystem::remove(backup);
  }
}

// A backup of the user's own file must be the user's too: root may put back
// a backup of any file, as it made it with the file's owner, but another
// user's run trusts only its own (the file's owner may not be the user,
// where the group may write it).
TEST_F(MediaFileTest, ABackupNotOwnedByTheUserIsNotTrustedUnlessTheUserIsRoot) {
  const Bytes original = Pattern(50000, 8);
  asftest::WriteFileBytes(path_, Pattern(60000, 9));
  const std::string backup = PlantBackup(path_, original);
  for (const uid_t user : {0u, 1234u}) {
    SCOPED_TRACE(user);
    os::Active().geteuid = user == 0 ? [] { return uid_t{0}; } : [] { return uid_t{1234}; };
    std::unique_ptr<MediaFile> file;
    const HRESULT opened = MediaFile::Open(path_, &file);
    os::Active().geteuid = os::SystemCalls().geteuid;
    ASSERT_EQ(opened, S_OK);
    EXPECT_EQ(file->size(), user == 0 ? original.size() : 60000u);
  }
}

// Where the file system keeps nothing that binds a backup to its file (no
// extended attributes to hold its record, or neither an inode generation
// nor a birth time), the backup a killed rewrite left could never be
// trusted: the rewrite is refused before the file changes, leaving nothing.
TEST_F(MediaFileTest, ARewriteKeepingLinksIsRefusedWhereNoBackupCouldBeBound) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  } const cases[] = {
      {"no extended attributes", {FailCall(Call::kFsetxattr, 0, ENOTSUP)}},
      {"neither a generation nor a birth time",
       {FailCall(Call::kGetInodeGeneration, 0, ENOTTY), FailCall(Call::kFstatx, 0, ENOSYS)}},
  };
  const Bytes original = Pattern(300000, 5);
  const std::string other = folder_ + "/other-name.wma";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(WriteLinked(path_, other, original));
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    for (const Fault& fault : c.faults) injector.Add(fault);
    EXPECT_EQ(file->Replace(Pattern(9000, 6), First(original, 2000), WriteWay::kKeepLinks),
              kNotSupported);
    EXPECT_EQ(runtime::LastFailureCause(), runtime::FailureCause::kBackupNotBindable);
    EXPECT_TRUE(HasBytes(path_, original));
    EXPECT_EQ(Entries(folder_), (std::set<std::string>{"song.wma", "other-name.wma"}));
  }
}

// A backup that another run put back meanwhile is not put back again: the
// file changed since it was read.
TEST_F(MediaFileTest, ABackupPutBackByAnotherRunMeanwhileIsNotPutBackAgain) {
  const Bytes original = Pattern(50000, 8);
  asftest::WriteFileBytes(path_, Pattern(60000, 9));
  PlantBackup(path_, original);
  std::unique_ptr<MediaFile> first;
  std::unique_ptr<MediaFile> second;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &first));
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &second));
  const Bytes header_a = Pattern(100, 10);
  const Bytes header_b = Pattern(100, 11);
  HRESULT status_a = E_FAIL;
  HRESULT status_b = E_FAIL;
  // Each lets go of its lock once done, as a run does.
  std::thread a([&] {
    status_a = first->WriteInPlace(header_a, First(original, 100));
    first.reset();
  });
  std::thread b([&] {
    status_b = second->WriteInPlace(header_b, First(original, 100));
    second.reset();
  });
  a.join();
  b.join();
  ASSERT_EQ(std::set<HRESULT>({status_a, status_b}), (std::set<HRESULT>{S_OK, kSharingViolation}));
  EXPECT_TRUE(HasBytes(path_, Concatenate(status_a == S_OK ? header_a : header_b, original, 100)));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

}  // namespace
}  // namespace editor
