// Opening a file: what the store refuses, the ranges it reads, and a file
// replaced while it waits.
#include "media_file_fixture.h"

namespace editor {
namespace {

TEST_F(MediaFileTest, OpenRefusesWhatIsNotARegularFile) {
  asftest::WriteFileBytes(folder_ + "/plain", Pattern(10, 1));
  ASSERT_EQ(mkdir((folder_ + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((folder_ + "/fifo").c_str(), 0644), 0);
  // The link named "loop" points at itself, so resolving it never ends; it is expected to be
  // refused as a bad name, not as a missing file.
  ASSERT_EQ(symlink("loop", (folder_ + "/loop").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (folder_ + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    HRESULT expected;
  } const cases[] = {
      {folder_ + "/missing.wma", kFileNotFound},
      {folder_ + "/dangling", kFileNotFound},
      {folder_ + "/no-folder/song.wma", kPathNotFound},
      {folder_ + "/plain/song.wma", kPathNotFound},  // a file used as a folder
      {folder_ + "/folder", E_ACCESSDENIED},
      {folder_ + "/fifo", NS_E_FILE_OPEN_FAILED},  // no writer: must not wait for one
      {"/dev/null", NS_E_FILE_OPEN_FAILED},
      {"/dev/zero", NS_E_FILE_OPEN_FAILED},
      {folder_ + "/" + std::string(300, 'n'), kInvalidName},
      {folder_ + "/loop", kInvalidName},
      {std::string("song\0.wma", 9), kInvalidName},
  };
  // Counting descriptors here and again after the loop shows that each refused open closed
  // whatever it had opened on the way.
  const int descriptors = OpenDescriptorCount();
  for (const Case& c : cases) {
    std::unique_ptr<MediaFile> file;
    EXPECT_EQ(MediaFile::Open(c.path, &file), c.expected) << c.path;
    EXPECT_EQ(file, nullptr) << c.path;
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(MediaFileTest, ReadsExactRangesAndRefusesReadsPastTheEnd) {
  const Bytes original = Pattern(5000, 3);
  asftest::WriteFileBytes(path_, original);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), original.size());
  EXPECT_GT(file->block_size(), 0u);

  Bytes middle(100);
  // 4900 + 100 = 5000, exactly the file's size, so this range ends on the last byte and is read
  // whole.
  ASSERT_EQ(file->ReadAt(4900, middle), S_OK);
  EXPECT_EQ(middle, Bytes(original.end() - 100, original.end()));
  Bytes past(101);
  // 4900 + 101 = 5001 runs one byte past the end: refused outright rather than read short.
  EXPECT_EQ(file->ReadAt(4900, past), NS_E_FILE_READ);
  // The largest offset, where adding the buffer's 100 bytes would wrap around in 64 bits, must
  // still be refused and not taken as a valid range.
  EXPECT_EQ(file->ReadAt(~std::uint64_t{0}, middle), NS_E_FILE_READ);
}

// As root, permissions do not stop an open for writing: act as nobody then.
class AsUnprivilegedUser {
 public:
  AsUnprivilegedUser() {
    // Only a root process switches; switched_ records whether seteuid succeeded, so the destructor
    // restores root only when it was given up.
    if (geteuid() == 0) {
      switched_ = seteuid(65534) == 0;
    }
  }
  ~AsUnprivilegedUser() {
    if (switched_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }

 private:
  bool switched_ = false;
};

TEST_F(MediaFileTest, ReadOnlyFileIsReadButNeverWritten) {
  const Bytes original = Pattern(20000, 4);
  asftest::WriteFileBytes(path_, original);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  // A writable folder would let a new file be made and renamed over the original, so Replace must
  // refuse on the file's own mode.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);  // even a writable folder changes nothing

  std::unique_ptr<MediaFile> file;
  {
    AsUnprivilegedUser nobody;
    ASSERT_EQ(MediaFile::Open(path_, &file), S_OK);
    Bytes start(16);
    ASSERT_EQ(file->ReadAt(0, start), S_OK);
    EXPECT_EQ(start, Bytes(original.begin(), original.begin() + 16));
    EXPECT_EQ(file->WriteInPlace(Pattern(100, 9), First(original, 100)), E_ACCESSDENIED);
    EXPECT_EQ(file->Replace(Pattern(100, 9), First(original, 50)), E_ACCESSDENIED);
    file.reset();
  }
  EXPECT_TRUE(HasBytes(path_, original));
  // Only the original name remains, so the refused Replace left no temporary file behind.
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
}

TEST_F(MediaFileTest, OpenFollowsAFileReplacedWhileWaitingForTheLock) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const Bytes replacement = Pattern(2000, 2);
  asftest::WriteFileBytes(folder_ + "/other", replacement);
  FaultInjector injector;
  // Another run renames its new file over ours while we wait for the lock.
  injector.Add(BeforeCall(Call::kFlock, 1, [&] {
    ASSERT_EQ(rename((folder_ + "/other").c_str(), path_.c_str()), 0);
  }));
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  ASSERT_NE(file, nullptr);
  // 2000 bytes rather than 1000 shows that Open ended on the replacement file, and the write that
  // follows lands in it.
  EXPECT_EQ(file->size(), replacement.size());
  const Bytes header = Pattern(10, 7);
  ASSERT_EQ(file->WriteInPlace(header, First(replacement, header.size())), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, replacement, header.size())));
}

TEST_F(MediaFileTest, OpenGivesUpOnAFileReplacedOverAndOver) {
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  FaultInjector injector;
  int replacements = 0;
  // A fresh name for each replacement gives every rename its own source file.
  injector.Add(BeforeCall(Call::kFlock, 0, [&] {
    const std::string other = folder_ + "/other" + std::to_string(++replacements);
    asftest::WriteFileBytes(other, Pattern(1000, 2));
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
  }));
  std::unique_ptr<MediaFile> file;
  EXPECT_EQ(MediaFile::Open(path_, &file), kSharingViolation);
  EXPECT_EQ(file, nullptr);
  // More than one replacement shows that Open tried again after each one before it gave up with a
  // sharing violation.
  EXPECT_GT(replacements, 1);
}

}  // namespace
}  // namespace editor
