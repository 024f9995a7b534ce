// End to end: a file with several hard links, refused, split or retitled
// for every name, and a killed rewrite that kept them put back.
#include "fault_fixture.h"

namespace fault_e2e {
namespace {

// --- Hard links ---------------------------------------------------------------

// The title each name of a file shows.
std::vector<std::string> TitlesAt(const std::vector<fs::path>& names) {
  std::vector<std::string> titles;
  for (const fs::path& name : names) titles.push_back(e2e::Run({name.string()}).out);
  return titles;
}

// A file with three names whose change needs a new file: refused, with the
// way forward named; split, this name alone shows the new title; links kept,
// every name does and the file keeps its inode. A change that fits in place
// is written there for every name, but split, this name gets a new file and
// the other names keep the old one, never written. Nothing stays beside it.
TEST_F(FaultTest, AFileWithThreeHardLinksIsRefusedSplitOrRetitledForEveryName) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // before FILE TITLE; --apply: the whole line
    const std::string& title;
    int exit_code;
    bool this_name_new;
    bool other_names_new;
  } const cases[] = {
      {"refused", {}, kLongTitle, kNotSupported, false, false},
      {"split", {"--split-links"}, kLongTitle, 0, true, false},
      {"links kept", {"--keep-links"}, kLongTitle, 0, true, true},
      {"links kept, in a list", {"--apply", "--keep-links", "list"}, kLongTitle, 0, true, true},
      {"fits in place", {}, kShortTitle, 0, true, true},
      {"fits in place, links kept", {"--keep-links"}, kShortTitle, 0, true, true},
      {"fits in place, split", {"--split-links"}, kShortTitle, 0, true, false},
      {"fits in place, split, in a list", {"--apply", "--split-links", "list"}, kShortTitle, 0,
       true, false},
  };
  const Bytes file = TestFile();
  const std::string old_title = "Title\n";
  for (const Case& c : cases) {
    const std::string new_title = c.title + "\n";
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    fs::create_directory(folder);
    const std::vector<fs::path> names = {folder / "a.wma", folder / "b.wma", folder / "c.wma"};
    asftest::WriteFileBytes(names[0], file);
    fs::create_hard_link(names[0], names[1]);
    fs::create_hard_link(names[0], names[2]);
    struct stat before {};
    ASSERT_EQ(stat(names[0].c_str(), &before), 0);

    std::vector<std::string> arguments = c.arguments;
    if (arguments.empty() || arguments.front() != "--apply") {
      arguments.push_back(names[0].string());
      arguments.push_back(c.title);
    } else {
      const std::string list = names[0].string() + "\t" + c.title + "\n";
      asftest::WriteFileBytes(folder / "list", asftest::Bytes(list.begin(), list.end()));
      arguments.back() = (folder / "list").string();
    }
    const e2e::Result r = e2e::Run(arguments);
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << e2e::Describe(r);
    if (c.exit_code == kNotSupported) {
      EXPECT_EQ(r.err, "asftitle: " + names[0].string() +
                           ": the file has several hard links and the change needs a new file: "
                           "--split-links gives this name its own, --keep-links rewrites the file "
                           "in place for every name (ERROR_NOT_SUPPORTED, 0x80070032)\n");
    }
    const std::string& shown_here = c.this_name_new ? new_title : old_title;
    const std::string& shown_there = c.other_names_new ? new_title : old_title;
    EXPECT_EQ(TitlesAt(names), (std::vector<std::string>{shown_here, shown_there, shown_there}));
    struct stat after {};
    ASSERT_EQ(stat(names[0].c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.other_names_new || !c.this_name_new);
    EXPECT_EQ(after.st_nlink, c.this_name_new && !c.other_names_new ? 1u : 3u);
    if (!c.other_names_new) {
      for (const fs::path& other : {names[1], names[2]}) {
        EXPECT_EQ(asftest::ReadFileBytes(other), file) << other;
        struct stat kept {};
        ASSERT_EQ(stat(other.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, before.st_ino) << other;
      }
    }
    std::set<std::string> expected_entries = {"a.wma", "b.wma", "c.wma"};
    if (arguments.front() == "--apply") expected_entries.insert("list");
    EXPECT_EQ(Entries(folder), expected_entries);
  }
}

// A rewrite that keeps the links, killed once the media moved and before the
// header is written, leaves the file half written and its backup beside it.
// A query reads the backup; the next run that changes the file puts it back
// first, in place, then retitles it for every name.
TEST_F(FaultTest, AKilledRewriteKeepingLinksIsPutBackByTheNextRun) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to kill the run";
  const Bytes file = TestFile();
  const fs::path path = root_ / "a.wma";
  const fs::path other = root_ / "b.wma";
  asftest::WriteFileBytes(path, file);
  fs::create_hard_link(path, other);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  e2e::Options killed_at_header;
  killed_at_header.program = strace;
  e2e::Run({"-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
            "inject=pwrite64:signal=KILL", "--", e2e::Program(), "--keep-links", path.string(),
            kLongTitle},
           killed_at_header);
  const std::string backup = ".asftitle~a.wma~" + std::to_string(before.st_ino);
  ASSERT_EQ(Entries(root_), (std::set<std::string>{"a.wma", "b.wma", backup}));
  EXPECT_EQ(asftest::ReadFileBytes(root_ / backup), file);
  const Bytes half_written = asftest::ReadFileBytes(path);
  ASSERT_NE(half_written, file);

  const e2e::Result query = e2e::Run({path.string()});
  EXPECT_EQ(query.exit_code, 0) << e2e::Describe(query);
  EXPECT_EQ(query.out, "Title\n");
  EXPECT_EQ(asftest::ReadFileBytes(path), half_written);

  const e2e::Result retitle = e2e::Run({path.string(), kShortTitle});
  EXPECT_EQ(retitle.exit_code, 0) << e2e::Describe(retitle);
  EXPECT_EQ(retitle.out, "Title\n");
  EXPECT_EQ(TitlesAt({path, other}), (std::vector<std::string>{kShortTitle + "\n", kShortTitle + "\n"}));
  EXPECT_EQ(asftest::ReadFileBytes(path).size(), file.size());
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Entries(root_), (std::set<std::string>{"a.wma", "b.wma"}));
}

}  // namespace
}  // namespace fault_e2e
