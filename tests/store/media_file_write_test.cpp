// Writing: in place, or by a new file renamed over the old one, the bytes
// of each exactly those asked for.
#include "media_file_fixture.h"

namespace editor {
namespace {

TEST_F(MediaFileTest, WriteInPlaceChangesOnlyTheHeaderBytes) {
  // 300 KiB file whose inode and permission bits are noted below, so the checks after Close can
  // show that the writes stayed in the same file.
  const Bytes original = Pattern(300 * 1024, 1);
  asftest::WriteFileBytes(path_, original);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  // Noted before any write, so an unchanged inode at the end shows that WriteInPlace edited the
  // existing file.
  const ino_t inode = StatOf(path_).st_ino;

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes header = Pattern(4000, 77);
  // The second argument is what the caller believes those bytes hold now, here the first 4000
  // bytes of original. The 4000 new bytes replace them and the rest of the file is left as it was.
  ASSERT_EQ(file->WriteInPlace(header, First(original, header.size())), S_OK);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, header.size())));
  // Our own write does not count as a change by someone else.
  const Bytes second = Pattern(4000, 78);
  // Passing header as the old bytes works only because the file now holds them from the write just
  // above.
  ASSERT_EQ(file->WriteInPlace(second, header), S_OK);
  EXPECT_EQ(file->Close(), S_OK);

  EXPECT_TRUE(HasBytes(path_, Concatenate(second, original, second.size())));
  EXPECT_EQ(StatOf(path_).st_ino, inode);
  // The 0640 set before opening is still in place.
  EXPECT_EQ(StatOf(path_).st_mode & 07777, 0640u);
  // Once the object is closed, any write is refused with E_UNEXPECTED.
  EXPECT_EQ(file->WriteInPlace(header, second), E_UNEXPECTED);  // closed
}

TEST_F(MediaFileTest, WriteInPlaceWritesOnlyTheGivenBytesAtTheirOffset) {
  const Bytes original = Pattern(20 * 1024, 1);
  asftest::WriteFileBytes(path_, original);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  // A page of a 10 KiB header, at 4096.
  const Bytes page = Pattern(4096, 77);
  // The old bytes span the whole 10 KiB header, while the 4096 new ones go only at offset 4096. So
  // bytes 4096 to 8191 change and the rest of the header stays as it was.
  ASSERT_EQ(file->WriteInPlace(page, First(original, 10 * 1024), 4096), S_OK);
  Bytes expected = original;
  std::copy(page.begin(), page.end(), expected.begin() + 4096);
  EXPECT_TRUE(HasBytes(path_, expected));
}

TEST_F(MediaFileTest, RefusesAHeaderLongerThanTheFileOrInPlaceOfAnotherSize) {
  const Bytes original = Pattern(100, 1);
  asftest::WriteFileBytes(path_, original);
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  Bytes longer = original;
  longer.push_back(0);
  // 101 old bytes cannot sit in a 100-byte file.
  EXPECT_EQ(file->WriteInPlace(Pattern(101, 2), longer), E_INVALIDARG);
  // 11 new bytes against 10 old ones: when writing in place, the sizes must match.
  EXPECT_EQ(file->WriteInPlace(Pattern(11, 2), First(original, 10)), E_INVALIDARG);
  // 4 bytes at offset 7 would end at 11, past the 10 old bytes they belong to.
  EXPECT_EQ(file->WriteInPlace(Pattern(4, 2), First(original, 10), 7), E_INVALIDARG);
  // Replace lets the sizes differ, but it still refuses an old header longer than the file.
  EXPECT_EQ(file->Replace(Pattern(10, 2), longer), E_INVALIDARG);
  // None of the refused calls touched the file.
  EXPECT_TRUE(HasBytes(path_, original));
}

TEST_F(MediaFileTest, ReplaceWritesTheNewHeaderBeforeTheOldTail) {
  const Bytes original = Pattern(300 * 1024, 2);
  // Each case gives the size of the old header, taken from the start of original, and the size of
  // the new one that takes its place.
  struct Case {
    const char* name;
    std::size_t old_header_size;
    std::size_t new_header_size;
  } const cases[] = {
      {"grows", 1000, 70000},
      {"shrinks", 70000, 1000},
      {"same size", 5000, 5000},
      {"no old header", 0, 300},
      {"whole file is header", original.size(), 10},
      {"empty new header", 512, 0},
  };
  // Every case rewrites the file from scratch, so earlier replacements don't carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path_, original);
    ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
    const ino_t inode = StatOf(path_).st_ino;
    const Bytes header = Pattern(c.new_header_size, 33);

    std::unique_ptr<MediaFile> file;

    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    ASSERT_EQ(file->Replace(header, First(original, c.old_header_size)), S_OK);
    // The new header followed by original from old_header_size on. For "grows" that is 70000 +
    // (307200 − 1000) = 376200 bytes.
    const Bytes expected = Concatenate(header, original, c.old_header_size);
    EXPECT_TRUE(HasBytes(path_, expected));
    // size() reports the new length right away, without reopening.
    EXPECT_EQ(file->size(), expected.size());
    const struct stat status = StatOf(path_);
    // There is a new inode, the 0604 mode carries over, and song.wma is the only entry in the
    // folder, so no temporary file is left behind.
    EXPECT_NE(status.st_ino, inode);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});

    // From now on the object edits the new file.
    Bytes start(header.size());
    // With the empty new header, start is empty and the read asks for nothing.
    ASSERT_EQ(file->ReadAt(0, start), S_OK);
    EXPECT_EQ(start, header);
    // Skips the two-byte write for any case whose new file would be shorter than two bytes.
    if (expected.size() >= 2) {
      // The old bytes given are the new file's first two, so this succeeds only if the object now
      // tracks the replacement.
      ASSERT_EQ(file->WriteInPlace(Bytes{0xAB, 0xCD}, First(expected, 2)), S_OK);
      EXPECT_EQ(ReadRange(path_, 0, 2), (Bytes{0xAB, 0xCD}));
    }
    EXPECT_EQ(file->Close(), S_OK);
  }
}

TEST_F(MediaFileTest, ReplaceThroughASymbolicLinkReplacesItsTarget) {
  const Bytes original = Pattern(50000, 3);
  ASSERT_EQ(mkdir((folder_ + "/music").c_str(), 0755), 0);
  const std::string target = folder_ + "/music/real.wma";
  asftest::WriteFileBytes(target, original);
  // A relative link, resolved from folder_, so path_ leads to music/real.wma.
  ASSERT_EQ(symlink("music/real.wma", path_.c_str()), 0);

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  const Bytes header = Pattern(9000, 4);
  ASSERT_EQ(file->Replace(header, First(original, 2000)), S_OK);
  // The link itself survives with the same text. Only its target gets the new bytes, and nothing
  // extra appears in the target's folder.
  EXPECT_TRUE(S_ISLNK(StatOf(path_).st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(path_), "music/real.wma");
  EXPECT_TRUE(HasBytes(target, Concatenate(header, original, 2000)));
  EXPECT_EQ(Entries(folder_ + "/music"), std::set<std::string>{"real.wma"});
}


// A replacement's copy tells how far it is as it goes, in order, ending
// with the whole: the shell draws it on a terminal.
TEST_F(MediaFileTest, AReplacementTellsHowFarItsCopyIs) {
  const Bytes original = Pattern(1000000, 3);
  asftest::WriteFileBytes(path_, original);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  const StoreSettingsFor settings(runtime::HardLinks::kRefuse);
  // Each report is kept as (done, total) for the checks after the copy.
  runtime::ActiveStoreSettings().copy_progress = [&](std::uint64_t done, std::uint64_t total) {
    told.emplace_back(done, total);
  };
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  {
    // Through the buffer, a step per 256 KiB.
    FaultInjector injector;
    // Occurrence 0 makes every copy_file_range fail with EXDEV, so the whole tail goes through the
    // buffer.
    injector.Add(FailCall(Call::kCopyFileRange, 0, EXDEV));
    ASSERT_EQ(file->Replace(Pattern(9000, 4), First(original, 2000)), S_OK);
  }
  // The bytes after the old 2000-byte header come to 998000. In 256 KiB (262144-byte) steps that
  // takes four reports.
  const std::uint64_t tail = original.size() - 2000;
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(told.back(), std::make_pair(tail, tail));
  // From the second report on, total is always the tail and done never goes back. The first
  // report's total is not checked.
  for (std::size_t i = 1; i < told.size(); ++i) {
    EXPECT_EQ(told[i].second, tail);
    EXPECT_LE(told[i - 1].first, told[i].first);
  }
}

TEST_F(MediaFileTest, TheLongestFileNamesCanBeReplaced) {
  // 255 bytes, the longest name a Linux folder entry may usually have.
  const std::string name(255, 'x');
  const std::string path = folder_ + "/" + name;
  const Bytes original = Pattern(10000, 6);
  asftest::WriteFileBytes(path, original);
  // Another long name that starts the same, with a temporary file of its
  // own: it belongs to that file's run.
  const std::string other = std::string(254, 'x') + "y";
  // Per the test's own comment, this is other's own temporary file. It is left in place to check
  // that this file's Replace neither takes it nor removes it.
  const std::string others_temporary = TemporaryNameOf(other);
  asftest::WriteFileBytes(folder_ + "/" + other, original);
  asftest::WriteFileBytes(folder_ + "/" + others_temporary, Pattern(10, 1));
  const std::set<std::string> entries = {name, other, others_temporary};

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path, &file));
  EXPECT_EQ(Entries(folder_), entries);
  const Bytes header = Pattern(100, 7);
  ASSERT_EQ(file->Replace(header, First(original, 10)), S_OK);
  EXPECT_TRUE(HasBytes(path, Concatenate(header, original, 10)));
  // After Replace the folder has the same three entries: this file's temporary is gone and the
  // other's is untouched.
  EXPECT_EQ(Entries(folder_), entries);
}

// A file over 4 GiB, sparse, with marked bytes around the 4 GiB boundary.
TEST_F(MediaFileTest, FilesOver4GiBKeepTheirBytesAroundTheBoundary) {
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  // 4 GiB plus 1 MiB, or 4296015872 bytes, so both the boundary and the end lie past 32-bit
  // offsets.
  constexpr std::uint64_t kSize = k4GiB + 1024 * 1024;
  struct statvfs space {};
  ASSERT_EQ(statvfs(folder_.c_str(), &space), 0);
  // Skips unless three times kSize is free. The message prints that amount in whole GiB, which
  // comes to 12.
  if (space.f_bavail * space.f_frsize < 3 * kSize) {
    ASFTEST_SKIP() << "needs about " << 3 * kSize / (1 << 30) << " GiB free beside the test files";
  }
  const Bytes mark = Pattern(8192, 9);
  {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // ftruncate gives the file its full size, sparse, before any data is written.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
    // 8192 marked bytes, running from 4 KiB below the boundary to 4 KiB above it.
    ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(k4GiB - 4096)), 8192);
    // The mark's first 100 bytes also become the file's last 100.
    ASSERT_EQ(pwrite(fd, mark.data(), 100, static_cast<off_t>(kSize - 100)), 100);
    close(fd);
  }

  std::unique_ptr<MediaFile> file;

  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  EXPECT_EQ(file->size(), kSize);
  Bytes read(8192);
  ASSERT_EQ(file->ReadAt(k4GiB - 4096, read), S_OK);
  EXPECT_EQ(read, mark);

  const Bytes small_header = Pattern(3000, 1);
  // The file's start is still a hole, so the old bytes are read from disk rather than built.
  ASSERT_EQ(file->WriteInPlace(small_header, ReadRange(path_, 0, small_header.size())), S_OK);
  EXPECT_EQ(ReadRange(path_, k4GiB - 4096, 8192), mark);
  EXPECT_EQ(StatOf(path_).st_size, static_cast<off_t>(kSize));

  const Bytes grown_header = Pattern(3000 + 333, 2);
  // Grows the header by 333 bytes. The old header is the small_header just written in place.
  ASSERT_EQ(file->Replace(grown_header, small_header), S_OK);
  EXPECT_EQ(StatOf(path_).st_size, static_cast<off_t>(kSize + 333));
  EXPECT_EQ(ReadRange(path_, 0, grown_header.size()), grown_header);
  // Every byte after the header moves 333 on, both across the boundary and at the end.
  EXPECT_EQ(ReadRange(path_, k4GiB - 4096 + 333, 8192), mark);
  EXPECT_EQ(ReadRange(path_, kSize + 333 - 100, 100), Bytes(mark.begin(), mark.begin() + 100));
}

// A sparse file's holes stay holes in the new file: only the data is copied.
TEST_F(MediaFileTest, ReplaceKeepsHolesAsHoles) {
  // 16 MiB, which is 16777216 bytes.
  constexpr std::uint64_t kSize = 16 << 20;
  constexpr std::size_t kOldHeader = 3000;
  const Bytes block = Pattern(4096, 5);
  // Four 4 KiB data blocks: the first two, one in the middle and the last. Everything else is
  // hole.
  const std::uint64_t data_at[] = {0, 4096, kSize / 2, kSize - 4096};
  // A file that ends in a hole (a preallocated download) has no last block.
  const auto make_sparse_file = [&](bool ends_in_hole) {
    // Removed first, so each case's ftruncate starts from an empty file and the previous case's
    // data leaves no blocks behind.
    unlink(path_.c_str());
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (const std::uint64_t at : data_at) {
      if (ends_in_hole && at == kSize - 4096) continue;
      ASSERT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)), 4096);
    }
    close(fd);
  };
  make_sparse_file(false);
  const blkcnt_t blocks_before = StatOf(path_).st_blocks;
  // If the allocated 512-byte units cover the whole size, there are no holes to keep, so the test
  // is skipped.
  if (static_cast<std::uint64_t>(blocks_before) * 512 >= kSize) {
    ASFTEST_SKIP() << "the file system here keeps no holes";
  }
  struct Case {
    const char* name;
    std::size_t new_header_size;
    std::vector<Fault> faults;
    bool ends_in_hole = false;
  } const cases[] = {
      {"grown by a block, copied from a block boundary", kOldHeader + 4096, {}},
      {"grown by a few bytes", kOldHeader + 10, {}},
      {"copied through a buffer", kOldHeader + 4096,
       {FailCall(Call::kCopyFileRange, 0, EXDEV)}},
      {"ending in a hole", kOldHeader + 10, {}, true},
      {"ending in a hole, copied through a buffer", kOldHeader + 10,
       {FailCall(Call::kCopyFileRange, 0, EXDEV)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_sparse_file(c.ends_in_hole);
    const Bytes old_header = ReadRange(path_, 0, kOldHeader);
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    FaultInjector injector;
    for (const Fault& fault : c.faults) injector.Add(fault);
    const Bytes header = Pattern(c.new_header_size, 6);
    ASSERT_EQ(file->Replace(header, old_header), S_OK);

    // How far the tail moved: 4096 or 10 bytes in these cases.
    const std::uint64_t shift = c.new_header_size - kOldHeader;
    EXPECT_EQ(StatOf(path_).st_size, static_cast<off_t>(kSize + shift));
    EXPECT_EQ(ReadRange(path_, 0, header.size()), header);
    // After the new header come the rest of block 0 (bytes 3000 to 4095) and then all of block 1,
    // 5192 bytes in all.
    EXPECT_EQ(ReadRange(path_, header.size(), 8192 - kOldHeader),
              Concatenate(Bytes(block.begin() + kOldHeader, block.end()), block, 0));
    for (const std::uint64_t at : {kSize / 2, kSize - 4096}) {
      const bool hole = c.ends_in_hole && at == kSize - 4096;
      // The byte just before each shifted block lies in a hole and reads as zero.
      EXPECT_EQ(ReadRange(path_, at + shift - 1, 1), Bytes{0}) << at;
      EXPECT_EQ(ReadRange(path_, at + shift, 4096), hole ? Bytes(4096) : block) << at;
    }
    // The data blocks, and at most one more for each of the three stretches
    // of data, which may now straddle a block boundary (st_blocks counts
    // 512-byte units).
    EXPECT_LE(StatOf(path_).st_blocks, blocks_before + 3 * 8);
  }
}

}  // namespace
}  // namespace editor
