// What makes a write durable, read from the calls the file store makes: a
// kill cannot show a missing flush (the page cache outlives the process), so
// the order of the flushing calls is checked instead.
//   In place: an fdatasync of the file after its last write.
//   Replaced: the new file flushed after its last write and before it gets a
//   name (linkat) or the path (renameat); the folder flushed after the rename.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "files.h"
#include "media_file.h"
#include "os_fault_injection.h"

namespace editor {
namespace {

using fault_injection::Call;
using fault_injection::CallRecord;
using fault_injection::FailCall;
using fault_injection::Fault;
using fault_injection::FaultInjector;
using Bytes = std::vector<std::uint8_t>;

// The file is all 'm': its first kOldHeaderSize bytes stand for the header
// the edit was made from.
constexpr std::size_t kOldHeaderSize = 3000;
const Bytes kOldHeader(kOldHeaderSize, 'm');
const Bytes kNewHeader(7000, 0x5A);

class Durability : public testing::Test {
 protected:
  void SetUp() override { asftest::WriteFileBytes(path_, Bytes(100 * 1024, 'm')); }

  // Opens the file, then records the calls of `write` under `setup`.
  std::vector<CallRecord> Record(HRESULT (*write)(MediaFile&),
                                 const std::vector<Fault>& setup = {}) {
    std::unique_ptr<MediaFile> file;
    EXPECT_EQ(MediaFile::Open(path_, &file), S_OK);
    if (file == nullptr) return {};
    FaultInjector injector;
    for (const Fault& fault : setup) injector.Add(fault);
    EXPECT_EQ(write(*file), S_OK);
    return injector.records();
  }

  asftest::TempDir temp_dir_{"durability", testing::TempDir()};
  std::string path_ = (temp_dir_.path() / "song.wma").string();
};

bool Writes(const CallRecord& record) {
  return record.call == Call::kPwrite || record.call == Call::kCopyFileRange;
}
bool Flushes(const CallRecord& record) {
  return record.call == Call::kFsync || record.call == Call::kFdatasync;
}

std::optional<std::size_t> Last(const std::vector<CallRecord>& calls, auto matches) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (matches(calls[i])) found = i;
  }
  return found;
}
std::optional<std::size_t> First(const std::vector<CallRecord>& calls, std::size_t from,
                                 auto matches) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (matches(calls[i])) return i;
  }
  return std::nullopt;
}

std::string Listing(const std::vector<CallRecord>& calls) {
  std::string text;
  for (const CallRecord& record : calls) {
    text += "  " + fault_injection::NameOf(record.call) + "(" + std::to_string(record.fd) + ")\n";
  }
  return text;
}

TEST_F(Durability, AnInPlaceWriteIsFollowedByAFdatasyncOfTheFile) {
  const std::vector<CallRecord> calls =
      Record([](MediaFile& file) { return file.WriteInPlace(Bytes(kOldHeaderSize, 0x33), kOldHeader); });
  SCOPED_TRACE("calls:\n" + Listing(calls));
  const auto write = Last(calls, Writes);
  ASSERT_TRUE(write.has_value()) << "no write";
  const int fd = calls[*write].fd;
  EXPECT_TRUE(First(calls, *write, [fd](const CallRecord& r) {
                return r.call == Call::kFdatasync && r.fd == fd;
              }).has_value())
      << "no fdatasync of the file after its last write";
}

struct ReplaceCase {
  const char* name;
  std::vector<Fault> setup;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class DurabilityOfAReplacement : public Durability,
                                 public testing::WithParamInterface<ReplaceCase> {};

TEST_P(DurabilityOfAReplacement, FlushesTheNewFileBeforeNamingItAndTheFolderAfterTheRename) {
  const std::vector<CallRecord> calls = Record(
      [](MediaFile& file) { return file.Replace(kNewHeader, kOldHeader); }, GetParam().setup);
  SCOPED_TRACE("calls:\n" + Listing(calls));
  const auto rename = Last(calls, [](const CallRecord& r) { return r.call == Call::kRenameat; });
  const auto write = Last(calls, Writes);
  ASSERT_TRUE(rename.has_value()) << "no rename";
  ASSERT_TRUE(write.has_value()) << "no write";
  const int new_file = calls[*write].fd;
  // Named by linkat (an unnamed file) or only by the rename.
  const std::size_t named =
      First(calls, 0, [](const CallRecord& r) { return r.call == Call::kLinkat; }).value_or(*rename);

  const auto flush = First(calls, *write, [new_file](const CallRecord& r) {
    return Flushes(r) && r.fd == new_file;
  });
  EXPECT_TRUE(flush.has_value() && *flush < named)
      << "the new file is not flushed between its last write and getting a name";

  const int folder = calls[*rename].fd;
  EXPECT_TRUE(First(calls, *rename, [folder](const CallRecord& r) {
                return r.call == Call::kFsync && r.fd == folder;
              }).has_value())
      << "no fsync of the folder after the rename";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DurabilityOfAReplacement,
    testing::Values(
        ReplaceCase{"UnnamedFile", {}},
        ReplaceCase{"NamedFile", {FailCall(Call::kOpenatTmpfile, 0, EOPNOTSUPP)}},
        ReplaceCase{"CopiedThroughABuffer", {FailCall(Call::kCopyFileRange, 0, EXDEV)}}),
    [](const testing::TestParamInfo<ReplaceCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace editor
