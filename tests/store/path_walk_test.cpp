// The walk from a path to its file: where a path is split, which step said
// that something is missing, and why access was denied, each decided by the
// call that failed.
#include "path_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "failure_cause.h"
#include "files.h"
#include "os_fault_injection.h"

namespace editor {
namespace {

namespace fs = std::filesystem;
using fault_injection::Call;
using fault_injection::FailPath;
using fault_injection::Fault;
using fault_injection::FaultInjector;
using runtime::FailureCause;

// The two not-found results that the walk tells apart.
constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);

// The split is at the last slash. A trailing slash gives the name ".", and in "a//song.wma" the
// folder keeps one slash, "a/".
TEST(SplitPath, GivesTheFolderAndTheNameInIt) {
  const struct {
    std::string path, folder, name;
  } cases[] = {
      {"song.wma", ".", "song.wma"},     {"music/song.wma", "music", "song.wma"},
      {"/song.wma", "/", "song.wma"},    {"/a/b/song.wma", "/a/b", "song.wma"},
      {"music/", "music", "."},          {"/", "/", "."},
      {"a//song.wma", "a/", "song.wma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PathParts parts = SplitPath(c.path);
    EXPECT_EQ(parts.folder, c.folder);
    EXPECT_EQ(parts.name, c.name);
  }
}

class PathWalk : public testing::Test {
 protected:
  // Clears the failure cause that each test reads. Then it makes music/song.wma and three relative
  // links: one to that file, one into a missing folder and one to a missing file in music.
  void SetUp() override {
    runtime::LastFailureCause() = FailureCause::kNone;
    fs::create_directory(root() / "music");
    asftest::WriteFileBytes(root() / "music" / "song.wma", {1, 2, 3});
    fs::create_symlink("music/song.wma", root() / "to-song.wma");
    fs::create_symlink("gone/song.wma", root() / "to-missing-folder.wma");
    fs::create_symlink("music/gone.wma", root() / "to-missing-file.wma");
  }

  const fs::path& root() const { return folder_.path(); }

  // Opens path through OpenInFolder and hands back the name it reports inside the final folder.
  HRESULT Walk(const fs::path& path, std::string* name = nullptr) {
    Descriptor folder;
    Descriptor file;
    std::string found;
    const HRESULT hr = OpenInFolder(path.string(), &folder, &found, &file);
    if (name != nullptr) *name = found;
    return hr;
  }

 private:
  asftest::TempDir folder_;
};

TEST_F(PathWalk, FindsTheFileAndTheNameItHasInItsFolder) {
  // Through the link, the name is the target's, song.wma, not the link's.
  for (const char* given : {"music/song.wma", "to-song.wma"}) {
    SCOPED_TRACE(given);
    std::string name;
    EXPECT_EQ(Walk(root() / given, &name), S_OK);
    EXPECT_EQ(name, "song.wma");
  }
}

// A folder missing on the way against the file missing in its folder, told
// by the step that failed: after a link, the folder asked about is the one
// the link points into, not the one that holds the link.
TEST_F(PathWalk, TellsAMissingFolderFromAMissingFile) {
  // A file used as a folder counts as a missing folder. A missing name directly in root followed
  // by a slash still counts as a missing file.
  const struct {
    const char* path;
    HRESULT status;
  } cases[] = {
      {"music/gone.wma", kFileNotFound},
      {"gone/song.wma", kPathNotFound},
      {"gone/deeper/song.wma", kPathNotFound},
      {"music/song.wma/inside", kPathNotFound},
      {"gone.wma/", kFileNotFound},
      {"gone/deeper/", kPathNotFound},
      {"to-missing-file.wma", kFileNotFound},
      {"to-missing-folder.wma", kPathNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Walk(root() / c.path), c.status);
  }
}

TEST_F(PathWalk, RecordsWhyAccessWasDenied) {
  const std::string music = (root() / "music").string();
  // FailPath matches by prefix of the path that openat or fstatat is given. The full music path
  // hits the opening of the folder, while "song.wma" hits the lookups made inside it.
  const struct {
    const char* name;
    std::vector<Fault> faults;
    FailureCause cause;
  } cases[] = {
      {"the folder may not be searched",
       {FailPath(Call::kOpenat, music, EACCES)},
       FailureCause::kFolderNotSearchable},
      {"the folder's names may not be looked at",
       {FailPath(Call::kOpenat, "song.wma", EACCES), FailPath(Call::kFstatat, "song.wma", EACCES)},
       FailureCause::kFolderNotSearchable},
      {"the file may not be read",
       {FailPath(Call::kOpenat, "song.wma", EACCES)},
       FailureCause::kFileNotReadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset in each case, so a cause left over from an earlier case can't make a check pass.
    runtime::LastFailureCause() = FailureCause::kNone;
    // A fresh injector for each case; it puts the real calls back when the iteration ends.
    FaultInjector injector;
    for (const Fault& fault : c.faults) injector.Add(fault);
    EXPECT_EQ(Walk(root() / "music" / "song.wma"), E_ACCESSDENIED);
    EXPECT_EQ(runtime::LastFailureCause(), c.cause);
  }
}

}  // namespace
}  // namespace editor
