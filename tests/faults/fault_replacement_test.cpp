// End to end: where the new file cannot take the old one's place, systems
// without a feature the replacement prefers, and how far a long copy is.
#include "fault_fixture.h"

namespace fault_e2e {
namespace {

// --- Where the new file cannot take the old one's place ----------------------

// A file bind-mounted over the name: a rename cannot replace a mount point.
TEST_F(FaultTest, ABindMountedFileGetsNotSupportedAndNothingWritten) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to bind-mount a file";
  const Bytes file = TestFile();
  const fs::path folder = root_ / "music";
  fs::create_directory(folder);
  const fs::path source = root_ / "source.wma";
  const fs::path path = folder / "song.wma";
  asftest::WriteFileBytes(source, file);
  asftest::WriteFileBytes(path, Bytes{});
  if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ASFTEST_SKIP() << "bind mounts are not permitted here";
  }
  mounts_.push_back(path);

  const e2e::Result r = e2e::Run({path.string(), kLongTitle});
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, kNotSupported) << e2e::Describe(r);
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});
}

// Another user's file at the temporary name, in a shared sticky folder, is
// not ours to remove: the run says what is in its way.
TEST_F(FaultTest, AnotherUsersFileAtTheTemporaryNameIsNamedAsTheCause) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  const Bytes file = TestFile();
  const fs::path path = folder / "song.wma";
  const fs::path planted = folder / ".asftitle-song.wma";
  struct Case {
    const char* name;
    uid_t planted_by;
    const char* words;
  } const cases[] = {
      {"another user's", 0, ": another user's file sits at the name"},
      {"the user's own", kNobody, ": a file of yours that no run made sits at the name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asftest::WriteFileBytes(path, file);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    asftest::WriteFileBytes(planted, Bytes{'x'});
    ASSERT_EQ(chown(planted.c_str(), c.planted_by, c.planted_by), 0);

    const e2e::Result r = e2e::Run({path.string(), kLongTitle}, AsNobody());
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, kFileExists) << e2e::Describe(r);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(asftest::ReadFileBytes(path), file);
    EXPECT_EQ(asftest::ReadFileBytes(planted), Bytes{'x'});
    fs::remove(planted);
  }
}

// --- Systems without a feature ----------------------------------------------

// exFAT through FUSE numbers files anew at every mount: the next run that
// changes the file still finds the new file that a killed run left beside it.
TEST_F(FaultTest, ALeftoverOnExfatIsRemovedByTheNextWriteAfterARemount) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to mount a file system";
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) {
    ASFTEST_SKIP() << "strace is not installed: no way to kill the run at its rename";
  }
  const auto mounted = MountExfat("exfat");
  if (!mounted) ASFTEST_SKIP() << "making or mounting an exFAT file system through FUSE failed here";
  // Files that came and went before it, so that the file's number in this
  // mount is not the one it gets first in the next.
  for (const char* name : {"a.wma", "b.wma"}) asftest::WriteFileBytes(*mounted / name, Bytes{1});
  const Bytes file = TestFile();
  const fs::path path = *mounted / "song.wma";
  asftest::WriteFileBytes(path, file);
  for (const char* name : {"a.wma", "b.wma"}) fs::remove(*mounted / name);

  // Killed just as it would rename its complete new file over the old one.
  e2e::Options killed_at_rename;
  killed_at_rename.program = strace;
  e2e::Run({"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
            "inject=rename,renameat,renameat2:signal=KILL", "--", e2e::Program(), path.string(),
            kLongTitle},
           killed_at_rename);
  ASSERT_EQ(Entries(*mounted).size(), 2u) << "the killed run left no new file beside the old one";
  ASSERT_TRUE(MountExfatAgain(*mounted));

  // A query writes nothing, so leaves it; the next run that changes the
  // file removes it.
  const e2e::Result query = e2e::Run({path.string()});
  EXPECT_EQ(query.exit_code, 0) << e2e::Describe(query);
  EXPECT_EQ(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(*mounted).size(), 2u);
  const e2e::Result retitle = e2e::Run({path.string(), kLongTitle});
  EXPECT_EQ(retitle.exit_code, 0) << e2e::Describe(retitle);
  EXPECT_EQ(retitle.out, "Title\n");
  EXPECT_EQ(Entries(*mounted), std::set<std::string>{"song.wma"});
}

// Without /proc (a chroot, a minimal container) an unnamed new file cannot
// be given a name: it is named from the start. A sanitizer build's runtime
// needs /proc itself (for its options and its leak check): there, only the
// program's own descriptors in it are hidden.
// Run options that hide /proc from the program.
e2e::Options WithoutProc() {
  e2e::Options options;
  options.in_child = [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(125);
    }
#if defined(__SANITIZE_ADDRESS__)
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd";
    if (mount("none", own.c_str(), "tmpfs", 0, nullptr) != 0) _exit(125);
#else
    if (umount2("/proc", MNT_DETACH) != 0) _exit(125);
#endif
  };
  return options;
}

TEST_F(FaultTest, ARewriteWorksWithoutProc) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to unmount /proc in a namespace of its own";
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);
  const e2e::Result r = e2e::Run({path.string(), kLongTitle}, WithoutProc());
  if (r.exit_code == 125) ASFTEST_SKIP() << "unmounting /proc in a new mount namespace is refused here";
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
  EXPECT_NE(asftest::ReadFileBytes(path), file);
  EXPECT_EQ(Entries(root_), std::set<std::string>{"song.wma"});
}

// FNV-1a, 64 bits, as 16 hex digits.
std::string Fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
  return hex;
}

// Two files, one with a name too long to take whole in a temporary name and
// one named as that name's cut and hashed form, retitled at once where the
// new file has its temporary name during the whole copy (without /proc, as
// on exFAT): each keeps its own media. The first run is held at its rename
// until the second has made its new file, and the second longer.
TEST_F(FaultTest, TwoFilesRetitledAtOnceNeverShareATemporaryFile) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to unmount /proc in a namespace of its own";
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to hold a run";
  const std::string long_name = std::string(246, 'l') + ".wma";
  const std::string lookalike = long_name.substr(0, 228) + "-" + Fnv1a(long_name);
  const fs::path paths[] = {root_ / long_name, root_ / lookalike};
  const Bytes files[] = {TestFile(600), TestFile(700)};
  for (int i = 0; i < 2; ++i) asftest::WriteFileBytes(paths[i], files[i]);
  const auto held_at_rename = [&](const fs::path& path, const char* microseconds) {
    return std::vector<std::string>{
        "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
        std::string("inject=rename,renameat,renameat2:delay_enter=") + microseconds, "--",
        e2e::Program(), path.string(), kLongTitle};
  };
  e2e::Options options = WithoutProc();
  options.program = strace;
  const auto new_file_made = [&] {
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with(".asftitle")) return true;
    }
    return false;
  };
  e2e::Process first(held_at_rename(paths[0], "1000000"), options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!new_file_made() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  e2e::Process second(held_at_rename(paths[1], "3000000"), options);
  const e2e::Result results[] = {first.Wait(), second.Wait()};
  if (results[0].exit_code == 125) {
    ASFTEST_SKIP() << "unmounting /proc in a new mount namespace is refused here";
  }
  std::uintmax_t sizes[2] = {};
  for (int i = 0; i < 2; ++i) {
    ExpectNoSignalNorReport(results[i]);
    EXPECT_EQ(results[i].exit_code, 0) << e2e::Describe(results[i]);
    sizes[i] = fs::file_size(paths[i]);
  }
  // The same title grew both headers alike: a file that holds the other's
  // media shows by its size.
  EXPECT_EQ(sizes[1] - sizes[0], files[1].size() - files[0].size());
  EXPECT_EQ(Entries(root_), (std::set<std::string>{long_name, lookalike}));
}


// --- Progress ----------------------------------------------------------------

// On a terminal, a replacement whose copy runs past a second shows how far it
// is on one line, cleared at its end; a pipe gets none of it. (strace slows
// each step of the copy.)
TEST_F(FaultTest, ALongCopyShowsHowFarItIsOnATerminalOnly) {
  const fs::path strace = "/usr/bin/strace";
  const fs::path script = "/usr/bin/script";
  if (!fs::exists(strace)) ASFTEST_SKIP() << "strace is not installed: no way to slow the copy";
  if (!fs::exists(script)) ASFTEST_SKIP() << "script (Debian: bsdutils) is not installed";
  const fs::path path = root_ / "big.wma";
  const Bytes file = TestFile(80 * 1024);  // 80 MiB of packets
  asftest::WriteFileBytes(path, file);
  const std::vector<std::string> slowed = {
      strace.string(), "-f", "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range", "-e",
      "inject=copy_file_range:delay_exit=600000", "--", e2e::Program(), path.string(), kLongTitle};
  std::string command;
  for (const std::string& argument : slowed) command += "'" + argument + "' ";

  e2e::Options on_terminal;
  on_terminal.program = script;
  on_terminal.timeout_seconds = 60;
  const e2e::Result shown = e2e::Run({"-qec", command, "/dev/null"}, on_terminal);
  EXPECT_EQ(shown.exit_code, 0) << e2e::Describe(shown);
  const std::size_t progress = shown.out.find("\rasftitle: copied ");
  ASSERT_NE(progress, std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("% (", progress), std::string::npos) << shown.out;
  const std::string cleared = "\r\x1b[K";
  EXPECT_EQ(shown.out.substr(shown.out.size() - cleared.size()), cleared) << shown.out;

  asftest::WriteFileBytes(path, file);
  e2e::Options on_pipe;
  on_pipe.program = strace;
  on_pipe.timeout_seconds = 60;
  const e2e::Result piped =
      e2e::Run(std::vector<std::string>(slowed.begin() + 1, slowed.end()), on_pipe);
  EXPECT_EQ(piped.exit_code, 0) << e2e::Describe(piped);
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace fault_e2e
