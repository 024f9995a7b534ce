// What a killed run leaves beside the file: the temporary name, and a
// clean-up that removes only what a run made for this very file.
#include "media_file_fixture.h"

namespace editor {
namespace {

// The clean-up of killed runs (see AKilledRunLeavesTheOldOrTheNewFile) looks
// at one name, and removes only what a run made for this very file.
// A write, holding the file's exclusive lock, removes what a killed run left;
// a query holds a shared lock only, and removes nothing.
TEST_F(MediaFileTest, AWriteNeverRemovesAFileItDidNotMake) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const std::string own_name = TemporaryNameOf("song.wma");
  std::set<std::string> kept = {
      "song.wma",
      ".song.wma.asftitle-Ab9xYz",  // named like a temporary file of song.wma
      ".song.wma.asftitle-000000",
      ".other.wma.asftitle-abc123",
      own_name,  // the very name a run would use, but not made by one
  };
  for (const std::string& name : kept) {
    if (name != "song.wma") asftest::WriteFileBytes(folder_ + "/" + name, Pattern(10, 1));
  }
  // Our name as a hard link to the user's other file.
  asftest::WriteFileBytes(folder_ + "/keep.wma", Pattern(10, 2));
  kept.insert("keep.wma");
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes start = ReadRange(path_, 0, 50);
  ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
  EXPECT_EQ(Entries(folder_), kept);
  // Nor does a replacement take the name from it: it fails, naming the cause.
  EXPECT_EQ(file->Replace(Pattern(100, 2), start), kFileExists);
  EXPECT_TRUE(HasBytes(path_, Pattern(1000, 1)));
  EXPECT_EQ(Entries(folder_), kept);

  // Our name as a hard link to the user's other file, and as special files,
  // which hold nothing a run made.
  const std::string own = folder_ + "/" + own_name;
  struct Planted {
    const char* name;
    std::function<bool()> make;  // false where the system refuses it here
  } const planted[] = {
      {"a hard link", [&] { return link((folder_ + "/keep.wma").c_str(), own.c_str()) == 0; }},
      {"a FIFO", [&] { return mkfifo(own.c_str(), 0600) == 0; }},
      {"a socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (own.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, own.c_str(), own.size() + 1);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         close(fd);
         return bound;
       }},
      {"a device node", [&] { return mknod(own.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(unlink(own.c_str()), 0);
    if (!p.make()) {
      asftest::WriteFileBytes(own, Pattern(10, 1));
      continue;  // (a device node needs root)
    }
    file.reset();
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
    EXPECT_EQ(Entries(folder_), kept);
    EXPECT_EQ(file->Replace(Pattern(100, 2), start), kFileExists);
    EXPECT_TRUE(HasBytes(path_, Pattern(1000, 1)));
    EXPECT_EQ(Entries(folder_), kept);
  }
}

// The temporary name comes from the file's name, which outlives its inode
// number, and fits in a folder entry however long that name is.
TEST(TemporaryName, FitsAndTellsTheFilesOfAFolderApart) {
  const std::string longest(255, 'x');
  const std::string accented = std::string(226, 'a') + "\xC3\xA9" + std::string(27, 'b');
  struct Case {
    std::string name;
    std::string expected;  // empty: cut and hashed
  } const cases[] = {
      {"song.wma", ".asftitle-song.wma"},
      {std::string(245, 'x'), ".asftitle-" + std::string(245, 'x')},
      {std::string(246, 'x'), ""},
      {longest, ""},
      {accented, ""},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string temporary = TemporaryNameOf(c.name);
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(temporary.starts_with(".asftitle"));
    if (!c.expected.empty()) {
      EXPECT_EQ(temporary, c.expected);
    }
    EXPECT_EQ(TemporaryNameOf(c.name), temporary);  // the same in every run
    names.insert(temporary);
  }
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_NE(TemporaryNameOf(longest), TemporaryNameOf(std::string(254, 'x') + "y"));
  // A name that fits whole, spelled as a cut and hashed one: two runs on the
  // two files would take each other's new file.
  for (const std::string& cut_name : {longest, accented}) {
    const std::string lookalike = TemporaryNameOf(cut_name).substr(std::strlen(".asftitle-"));
    EXPECT_NE(TemporaryNameOf(lookalike), TemporaryNameOf(cut_name)) << lookalike;
  }
  // A cut never splits a character: "\xC3" ends the kept part only with its
  // second byte after it.
  const std::string cut = TemporaryNameOf(accented);
  EXPECT_EQ(cut.find("\xC3-"), std::string::npos) << cut;
}

// Whether `text` is whole UTF-8: no character cut short, none stray.
bool IsWholeUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80    ? 1
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC0 ? 2
                                              : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

// A temporary or backup name cut to fit ends before a character it would
// cut, wherever the cut falls within it (file systems that keep names as
// Unicode refuse a cut one), and keeps the name up to there.
TEST(TemporaryName, ACutNameNeverEndsInsideACharacter) {
  struct Way {
    const char* name;
    std::function<std::string(const std::string&)> name_of;
    std::size_t after_kept;  // bytes after the kept part: "-", the hash, any suffix
  } const ways[] = {
      {"temporary", [](const std::string& n) { return TemporaryNameOf(n); }, 17},
      {"backup", [](const std::string& n) { return BackupNameOf(n, 1234567); }, 25},
      {"backup, a long inode number",
       [](const std::string& n) { return BackupNameOf(n, 18446744073709551615u); }, 38},
  };
  for (const std::string character : {"\xC3\xA9", "\xE5\xA4\x89", "\xF0\x9F\x98\x80"}) {
    std::string run;
    while (run.size() < 300) run += character;
    for (std::size_t lead = 0; lead < character.size(); ++lead) {
      const std::string name = std::string(lead, 'a') + run;
      for (const Way& way : ways) {
        SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(character.size()) +
                     "-byte characters after " + std::to_string(lead) + " bytes");
        const std::string cut = way.name_of(name);
        EXPECT_LE(cut.size(), 255u);
        EXPECT_TRUE(IsWholeUtf8(cut)) << cut;
        const std::size_t prefix = std::strlen(".asftitle-");
        ASSERT_GT(cut.size(), prefix + way.after_kept);
        const std::string kept = cut.substr(prefix, cut.size() - prefix - way.after_kept);
        EXPECT_TRUE(name.starts_with(kept));
        // Nothing kept back that a whole character would have fitted in.
        EXPECT_GT(kept.size() + character.size(), 255 - prefix - way.after_kept);
      }
    }
  }
}

// File systems that hand out inode numbers anew at every mount (FAT and
// exFAT through FUSE) still let the next write find a killed run's leftover.
TEST_F(MediaFileTest, ALeftoverIsRemovedAfterTheFileGetsANewInodeNumber) {
  const Bytes original = Pattern(50000, 3);
  asftest::WriteFileBytes(path_, original);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::unique_ptr<MediaFile> file;
    if (FAILED(MediaFile::Open(path_, &file))) _exit(2);
    FaultInjector injector;
    injector.Add(FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP));
    injector.Add(BeforeCall(Call::kRenameat, 1, [] { kill(getpid(), SIGKILL); }));
    file->Replace(Pattern(9000, 4), First(original, 2000));
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(Entries(folder_).size(), 2u);

  const std::string copy = folder_ + "/copy";
  asftest::WriteFileBytes(copy, original);
  ASSERT_EQ(rename(copy.c_str(), path_.c_str()), 0);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const auto start = First(original, 50);
  ASSERT_EQ(file->WriteInPlace(start, start), S_OK);
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

// The mark that makes a new file ours never takes the room that the
// original's extended attributes need in the new one.
TEST_F(MediaFileTest, AFileWhoseAttributeRoomIsFullIsStillReplaced) {
  const Bytes original = Pattern(50000, 3);
  asftest::WriteFileBytes(path_, original);
  // Large values first, then small ones, until not one more fits.
  int count = 0;
  for (const std::size_t size : {512, 64, 1}) {
    const std::string value(size, 'v');
    while (count < 10000 && setxattr(path_.c_str(), ("user.f" + std::to_string(count)).c_str(),
                                     value.data(), value.size(), 0) == 0) {
      ++count;
    }
    if (errno == ENOTSUP) ASFTEST_SKIP() << "the file system here keeps no user extended attributes";
  }
  if (count == 10000) ASFTEST_SKIP() << "the file system here has no bound on a file's attributes";
  const std::size_t listed = static_cast<std::size_t>(listxattr(path_.c_str(), nullptr, 0));

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes header = Pattern(9000, 4);
  ASSERT_EQ(file->Replace(header, First(original, 2000)), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, 2000)));
  EXPECT_EQ(static_cast<std::size_t>(listxattr(path_.c_str(), nullptr, 0)), listed);
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

TEST_F(MediaFileTest, AWriteCostsTheSameWhateverTheFolderHolds) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const Bytes start = ReadRange(path_, 0, 50);
  const auto calls_of_open = [&](std::vector<Call>* calls) {
    FaultInjector recorder;
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    EXPECT_EQ(file->WriteInPlace(start, start), S_OK);
    *calls = recorder.calls();
  };
  std::vector<Call> alone;
  ASSERT_NO_FATAL_FAILURE(calls_of_open(&alone));
  for (int i = 0; i < 2000; ++i) {
    asftest::WriteFileBytes(folder_ + "/.song" + std::to_string(i) + ".wma.asftitle-abc123", Bytes{});
  }
  std::vector<Call> crowded;
  ASSERT_NO_FATAL_FAILURE(calls_of_open(&crowded));
  EXPECT_TRUE(crowded == alone) << "the calls depend on what else the folder holds";
}

}  // namespace
}  // namespace editor
