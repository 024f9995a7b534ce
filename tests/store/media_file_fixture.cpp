/*
 * Helpers the store's tests share: they build files of known bytes, read and compare them, list a
 * folder's names, count open descriptors and plant a backup as a killed rewrite leaves it. Most of
 * them read files with plain POSIX and filesystem calls. PlantBackup stats the file and binds the
 * record to its inode as it is at the time of the call.
 */
#include "media_file_fixture.h"

namespace editor {

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The i>>9 term shifts the values by one every 512 bytes. Without it, i*131 masked to a byte
    // would repeat every 256 bytes. Example: seed 1 gives 1 at i=0 and 132 at i=1.
    bytes[i] = static_cast<std::uint8_t>((i * 131 + (i >> 9) + seed) & 0xFF);
  }
  return bytes;
}

Bytes ReadRange(const std::string& path, std::uint64_t offset, std::size_t size) {
  Bytes bytes(size);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A range that runs past the end gives fewer bytes, and a failed read (negative count) gives
  // none.
  const ssize_t count = pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  return bytes;
}

Bytes BytesOrNone(const std::string& path) {
  return std::filesystem::exists(path) ? asftest::ReadFileBytes(path) : Bytes{};
}

testing::AssertionResult HasBytes(const std::string& path, const Bytes& expected) {
  const Bytes actual = BytesOrNone(path);
  // Sizes are compared first, so mismatch never reads past the end of expected.
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << path << " has " << actual.size() << " bytes, expected " << expected.size();
  }
  const auto difference = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (difference.first != actual.end()) {
    return testing::AssertionFailure()
           << path << " differs at offset " << (difference.first - actual.begin());
  }
  return testing::AssertionSuccess();
}

std::span<const std::uint8_t> First(const Bytes& bytes, std::size_t count) {
  return std::span(bytes).first(count);
}

Bytes Concatenate(const Bytes& header, const Bytes& original, std::size_t from) {
  Bytes result = header;
  // from must not exceed original.size(). Example: a 3000-byte header with bytes 1000 to 20000 of
  // the original gives 22000 bytes.
  result.insert(result.end(), original.begin() + static_cast<std::ptrdiff_t>(from), original.end());
  return result;
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  // lstat describes a symlink itself, not its target.
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

void OverwriteByteKeepingTimes(const std::string& path, std::streamoff offset) {
  const struct stat before = StatOf(path);
  {
    std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.put('!');
  }
  // The first entry is the atime and the second the mtime; the ctime still moves.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::optional<BackupRecord> BackupRecordAt(const std::string& path) {
  char value[512];
  const ssize_t length = getxattr(path.c_str(), kBackupMark, value, sizeof value);
  // A negative length means the attribute is absent or longer than 512 bytes.
  if (length < 0) return std::nullopt;
  return ParseBackupRecord(std::string_view(value, static_cast<std::size_t>(length)));
}

std::string PlantBackup(const std::string& path, const Bytes& bytes, bool finished,
                        const std::function<void(BackupRecord&)>& edit) {
  const std::filesystem::path file(path);
  const struct stat status = StatOf(path);
  const std::string backup =
      (file.parent_path() / BackupNameOf(file.filename().string(), status.st_ino)).string();
  asftest::WriteFileBytes(backup, bytes);
  BackupRecord record;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(BindingOf(fd, status, &record.binding), S_OK);
  close(fd);
  record.before = FileState{.size = bytes.size(), .mtime_ns = 1, .ctime_ns = 1};
  if (finished) record.finished = StateOf(status);
  if (edit) edit(record);
  const std::string text = FormatBackupRecord(record);
  EXPECT_EQ(setxattr(backup.c_str(), kBackupMark, text.data(), text.size(), 0), 0);
  return backup;
}

int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

void OpenOrFail(const std::string& path, std::unique_ptr<MediaFile>* file) {
  // A failed ASSERT returns only from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(MediaFile::Open(path, file), S_OK) << path;
  ASSERT_NE(*file, nullptr);
}

}  // namespace editor
