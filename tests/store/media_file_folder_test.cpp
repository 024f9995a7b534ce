// The folder: a run renames only in the folder where it found the file.
#include "media_file_fixture.h"

namespace editor {
namespace {

void Exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << strerror(errno);
}

// Whether a call looks a name up: where a swapped folder can make a difference.
bool LooksUpAName(Call call) {
  switch (call) {
    case Call::kOpenat:
    case Call::kOpenatTmpfile:
    case Call::kFstatat:
    case Call::kFaccessat:
    case Call::kReadlinkat:
    case Call::kLinkat:
    case Call::kRenameat:
    case Call::kUnlinkat:
      return true;
    default:
      return false;
  }
}

// Another user owns a folder on the way to the file and swaps their folder
// in it with a link to one of root's, at any moment of the run: one
// swap before one name lookup of the run, and the swap back before a later
// one (or after the run), for every pair. The file replaced is always the
// one read, in the folder it was found in; the other folder's file is never
// touched.
TEST_F(MediaFileTest, AFolderSwappedDuringTheRunNeverMisdirectsTheReplacement) {
  const std::string secret = folder_ + "/secret";
  const std::string shared = folder_ + "/shared";
  const std::string theirs = shared + "/album";  // while not swapped
  for (const std::string& folder : {secret, shared, theirs}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  ASSERT_EQ(symlink(secret.c_str(), (shared + "/decoy").c_str()), 0);
  const std::string path = shared + "/album/song.wma";
  const Bytes original = Pattern(20000, 1);
  const Bytes secret_bytes = Pattern(30000, 2);
  const Bytes header = Pattern(3000, 3);
  const Bytes replaced = Concatenate(header, original, 1000);
  const auto swap = [&] { Exchange(shared + "/album", shared + "/decoy"); };

  const auto run = [&](const std::vector<Fault>& faults) {
    asftest::WriteFileBytes(theirs + "/song.wma", original);
    asftest::WriteFileBytes(secret + "/song.wma", secret_bytes);
    FaultInjector injector;
    for (const Fault& fault : faults) injector.Add(fault);
    std::unique_ptr<MediaFile> file;
    HRESULT hr = MediaFile::Open(path, &file);
    if (SUCCEEDED(hr)) hr = file->Replace(header, First(original, 1000));
    file.reset();
    return std::make_pair(hr, injector.calls());
  };
  const std::vector<Call> calls = run({}).second;
  ASSERT_TRUE(HasBytes(theirs + "/song.wma", replaced));

  std::map<Call, int> seen_first;
  for (std::size_t first = 0; first < calls.size(); ++first) {
    const int first_occurrence = ++seen_first[calls[first]];
    if (!LooksUpAName(calls[first])) continue;
    std::map<Call, int> seen_second = seen_first;
    for (std::size_t second = first + 1; second <= calls.size(); ++second) {
      // The last round swaps back only after the run.
      const bool back_in_run = second < calls.size();
      const int second_occurrence = back_in_run ? ++seen_second[calls[second]] : 0;
      if (back_in_run && !LooksUpAName(calls[second])) continue;
      SCOPED_TRACE("swapped before " + NameOf(calls[first]) + " #" +
                   std::to_string(first_occurrence) + ", back before " +
                   (back_in_run ? NameOf(calls[second]) + " #" + std::to_string(second_occurrence)
                                : std::string("the end")));
      std::vector<Fault> faults = {BeforeCall(calls[first], first_occurrence, swap)};
      if (back_in_run) faults.push_back(BeforeCall(calls[second], second_occurrence, swap));
      const HRESULT hr = run(faults).first;
      if (std::filesystem::is_symlink(theirs)) swap();

      EXPECT_TRUE(HasBytes(secret + "/song.wma", secret_bytes));
      EXPECT_TRUE(HasBytes(theirs + "/song.wma", SUCCEEDED(hr) ? replaced : original))
          << std::hex << hr;
      EXPECT_EQ(Entries(secret), std::set<std::string>{"song.wma"});
      EXPECT_EQ(Entries(theirs), std::set<std::string>{"song.wma"});
    }
  }
}

}  // namespace
}  // namespace editor
