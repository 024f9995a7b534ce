// Real faults, end to end through the program: a file system that fills up
// during a rewrite, and the limits of the process and the system. Each ends
// with the status that tells the truth, no death by signal, the file as it
// was, and nothing added beside it.
#include "fault_fixture.h"

namespace fault_e2e {
namespace {

std::uint64_t FreeBytes(const fs::path& at) {
  struct statvfs status {};
  statvfs(at.c_str(), &status);
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

// --- A file system that fills up ------------------------------------------

TEST_F(FaultTest, AFileSystemFullDuringARewriteGivesDiskFullAndKeepsTheOriginal) {
  // Room for the file and a little more, not for a second copy of it.
  const Bytes file = TestFile(1500);  // about 1.5 MiB
  const auto mounted = MountTmpfs("small", file.size() + file.size() / 2);
  if (!mounted) ASFTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const fs::path path = *mounted / "song.wma";
  asftest::WriteFileBytes(path, file);
  const std::uint64_t free_before = FreeBytes(*mounted);

  const e2e::Result r = e2e::Run({path.string(), kLongTitle});
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kDiskFull) << e2e::Describe(r);
  EXPECT_EQ(r.out, "Title\n");
  EXPECT_EQ(r.err, "asftitle: " + path.string() +
                       ": the disk is full (ERROR_DISK_FULL, 0x80070070)\n");
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(*mounted), std::set<std::string>{"song.wma"});
  EXPECT_EQ(FreeBytes(*mounted), free_before) << "the space of the unfinished copy was not freed";
}

TEST_F(FaultTest, AFullFileSystemStillTakesATitleThatFitsThePadding) {
  const Bytes file = TestFile();
  const auto mounted = MountTmpfs("full", 1 << 20);
  if (!mounted) ASFTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const fs::path path = *mounted / "song.wma";
  asftest::WriteFileBytes(path, file);
  {
    // Fill every block that is left.
    std::ofstream filler(*mounted / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const e2e::Result r = e2e::Run({path.string(), kShortTitle});
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
  const e2e::Result again = e2e::Run({path.string(), kShortTitle});
  EXPECT_EQ(again.out, kShortTitle + "\n") << e2e::Describe(again);
  const Bytes after = asftest::ReadFileBytes(path);
  ASSERT_EQ(after.size(), file.size());
  const std::size_t header = asftest::HeaderSizeOf(file);
  EXPECT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(header), file.end(),
                         after.begin() + static_cast<std::ptrdiff_t>(header)));
}

// --- Limits of the process and the system ------------------------------------

TEST_F(FaultTest, AProcessLimitDuringARewriteGivesItsStatusNotADeathBySignal) {
  const Bytes file = TestFile(1024);
  struct Case {
    const char* name;
    int resource;
    rlim_t limit;
    int expected;
  } const cases[] = {
      // RLIMIT_FSIZE: a write past the limit raises SIGXFSZ, whose default
      // action ends the process; the program must see EFBIG instead.
      {"file size", RLIMIT_FSIZE, file.size() / 2, kFileTooLarge},
#if !defined(__SANITIZE_ADDRESS__)
      // ulimit -n 5: the file and its folder open (as descriptors 3 and 4),
      // but a rewrite has none left for the new file. (Fewer, and the file
      // cannot be read. The sanitizer runtimes need descriptors of their
      // own, so a sanitizer build runs this case in the plain build's suite
      // only.)
      {"open files", RLIMIT_NOFILE, 5, kTooManyOpenFiles},
#endif
  };
  const fs::path path = root_ / "song.wma";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path, file);
    e2e::Options options;
    options.in_child = [&c] {
      close_range(3, ~0U, 0);
      const rlimit lim{c.limit, c.limit};
      if (setrlimit(c.resource, &lim) != 0) _exit(126);
    };
    const e2e::Result r = e2e::Run({path.string(), kLongTitle}, options);
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, c.expected) << e2e::Describe(r);
    EXPECT_EQ(r.out, "Title\n");
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
    EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
  }
}

// Standard output that reaches the file size limit (a listing or an undo
// list sent to a file) is what the line names, not a new file.
TEST_F(FaultTest, StandardOutputPastTheFileSizeLimitIsNamedAsSuch) {
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, TestFile());
  const fs::path output = root_ / "listed";
  const int output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(output_fd, 0);
  e2e::Options options;
  options.stdout_fd = output_fd;
  options.in_child = [] {
    const rlimit lim{4, 4};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
  };
  const e2e::Result r = e2e::Run({"--list", path.string()}, options);
  close(output_fd);
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kFileTooLarge) << e2e::Describe(r);
  EXPECT_NE(r.err.find("asftitle: standard output: writing it would pass the file size limit "
                       "(ulimit -f, or the file system's) (ERROR_FILE_TOO_LARGE, 0x800700DF)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("new file"), std::string::npos) << r.err;
}

#if !defined(__SANITIZE_ADDRESS__)
// A change short of descriptors at any of its steps says so (4) and leaves
// every name the old file; with enough it works. It never blames a flush
// for a descriptor it could not open: a rewrite keeping the links flushes
// its folder through the descriptor it holds. (The sanitizer runtimes need
// descriptors of their own, so a sanitizer build runs this test in the
// plain build's suite only.)
TEST_F(FaultTest, AChangeShortOfDescriptorsSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::string> options;  // a second name where there are any
    const std::string& title;
  } const cases[] = {
      {"in place", {}, kShortTitle},
      {"a new file", {}, kLongTitle},
      {"links split", {"--split-links"}, kLongTitle},
      {"links kept", {"--keep-links"}, kLongTitle},
  };
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  const fs::path other = root_ / "other.wma";
  for (const Case& c : cases) {
    bool failed = false;
    bool retitled = false;
    for (rlim_t descriptors = 4; descriptors <= 16; ++descriptors) {
      SCOPED_TRACE(std::string(c.name) + ", ulimit -n " + std::to_string(descriptors));
      fs::remove(other);
      asftest::WriteFileBytes(path, file);
      std::set<std::string> names = {"song.wma"};
      if (!c.options.empty()) {
        fs::create_hard_link(path, other);
        names.insert("other.wma");
      }
      e2e::Options options;
      options.in_child = [descriptors] {
        close_range(3, ~0U, 0);
        const rlimit lim{descriptors, descriptors};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
      };
      std::vector<std::string> arguments = c.options;
      arguments.insert(arguments.end(), {path.string(), c.title});
      const e2e::Result r = e2e::Run(arguments, options);
      ExpectNoSignalNorReport(r);
      if (r.exit_code == 0) {
        retitled = true;
        EXPECT_EQ(e2e::Run({path.string()}).out, c.title + "\n");
      } else {
        failed = true;
        EXPECT_EQ(r.exit_code, kTooManyOpenFiles) << e2e::Describe(r);
        EXPECT_EQ(asftest::ReadFileBytes(path), file);
      }
      if (names.contains("other.wma")) {
        const bool other_new = r.exit_code == 0 && c.options.front() == "--keep-links";
        EXPECT_EQ(e2e::Run({other.string()}).out, other_new ? c.title + "\n" : "Title\n");
      }
      EXPECT_EQ(Entries(root_), names);
    }
    EXPECT_TRUE(failed && retitled) << c.name;
  }
}
#endif

// Where a rewrite keeping the links grows the file by inserting whole blocks
// (ext4), no write passes the file's end, so the system never holds it to
// the file size limit: the run does (223), and every name keeps the old
// file.
TEST_F(FaultTest, ARewriteKeepingLinksByInsertedBlocksIsHeldToTheFileSizeLimit) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to mount a file system";
  const auto mounted = MountExt4("ext4");
  if (!mounted) ASFTEST_SKIP() << "making or mounting an ext4 file system here failed";
  const Bytes file = TestFile();
  const fs::path path = *mounted / "song.wma";
  const fs::path other = *mounted / "other.wma";
  asftest::WriteFileBytes(path, file);
  fs::create_hard_link(path, other);
  e2e::Options options;
  // Room for the copy of the file, not for the file grown by a block.
  const rlim_t limit = file.size() + 1024;
  options.in_child = [limit] {
    const rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
  };
  const e2e::Result r = e2e::Run({"--keep-links", path.string(), kLongTitle}, options);
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kFileTooLarge) << e2e::Describe(r);
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(asftest::ReadFileBytes(other), file);
  EXPECT_EQ(Entries(*mounted), (std::set<std::string>{"lost+found", "other.wma", "song.wma"}));
}

TEST_F(FaultTest, AFolderDeeperThanTheLongestPathIsEditedBothWays) {
  // Reached by a relative path, the file opens; its folder is never named by
  // a path longer than the one given, so a rewrite works as an in-place edit
  // does.
  const std::string level(250, 'd');
  constexpr int kLevels = 20;  // over 4096 bytes of path
  fs::path deep = root_;
  {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
      const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    const Bytes file = TestFile();
    const int out = openat(fd, "song.wma", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(write(out, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(out);
    close(fd);
  }
  e2e::Options options;
  options.in_child = [this, &level] {
    if (chdir(root_.c_str()) != 0) _exit(126);
    for (int i = 0; i < kLevels; ++i) {
      if (chdir(level.c_str()) != 0) _exit(126);
    }
  };
  const e2e::Result rewrite = e2e::Run({"song.wma", kLongTitle}, options);
  ExpectNoSignalNorReport(rewrite);
  EXPECT_EQ(rewrite.exit_code, 0) << e2e::Describe(rewrite);
  EXPECT_EQ(rewrite.out, "Title\n");
  const e2e::Result in_place = e2e::Run({"song.wma", kShortTitle}, options);
  EXPECT_EQ(in_place.exit_code, 0) << e2e::Describe(in_place);
  EXPECT_EQ(e2e::Run({"song.wma", kShortTitle}, options).out, kShortTitle + "\n");
}

// --- A flush that fails after a write in place ------------------------------

// A title that fits the padding is written in place and flushed. Where the
// flush fails, the old bytes go back: the failure's status, the file as it
// was. Where even they cannot (a file system turned read-only by the
// error), the new title stays, and the status says it is stored but
// perhaps not on disk.
TEST_F(FaultTest, AFailedFlushInPlaceSaysWhetherTheFileIsAsItWasOrRetitled) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to fail the flush";
  struct Case {
    const char* name;
    std::vector<std::string> faults;  // strace's injections beside the failed flush
    int exit_code;
    const char* title_after;
    const char* words;
  } const cases[] = {
      {"the old bytes go back", {}, 0x18, "Title\n", ": writing failed (an I/O error)"},
      {"the old bytes cannot go back", {"-e", "inject=pwrite64:error=EROFS:when=2"}, 0x67,
       "Short\n", ": the file is retitled, but the change could not be flushed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / "song.wma";
    const Bytes file = TestFile();
    asftest::WriteFileBytes(path, file);
    const auto inode_of = [](const fs::path& at) {
      struct stat status {};
      stat(at.c_str(), &status);
      return status.st_ino;
    };
    const ino_t inode = inode_of(path);
    std::vector<std::string> arguments = {"-f", "-qq", "-o", "/dev/null", "-e",
                                          "inject=fdatasync:error=EIO:when=1"};
    arguments.insert(arguments.end(), c.faults.begin(), c.faults.end());
    arguments.insert(arguments.end(), {"--", e2e::Program(), path.string(), kShortTitle});
    e2e::Options traced;
    traced.program = strace;
    const e2e::Result r = e2e::Run(arguments, traced);
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << e2e::Describe(r);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(inode_of(path), inode) << "not written in place";
    const e2e::Result query = e2e::Run({path.string()});
    EXPECT_EQ(query.out, c.title_after) << e2e::Describe(query);
    if (c.exit_code == 0x18) {
      EXPECT_EQ(asftest::ReadFileBytes(path), file);
    }
    EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
  }
}

}  // namespace
}  // namespace fault_e2e
