// End to end: what belongs to the file besides its bytes (extended
// attributes, ACLs, inode flags, set-ID bits, capabilities) kept by every
// write, or the write refused.
#include "fault_fixture.h"

namespace fault_e2e {
namespace {

// --- What belongs to the file besides its bytes ----------------------------

TEST_F(FaultTest, ARewriteKeepsTheFilesExtendedAttributesAndMode) {
  // Tag and rating programs keep their data in extended attributes
  // (user.xdg.tags, user.baloo.rating, ...): a new file in the old one's
  // place must carry them, as it carries the mode.
  const Bytes file = TestFile();
  const fs::path path = root_ / "song.wma";
  asftest::WriteFileBytes(path, file);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string tags = "favourite,road trip";
  const std::string binary("\x00\x01\xFF rating", 10);
  if (setxattr(path.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) != 0) {
    ASFTEST_SKIP() << "the file system here keeps no user extended attributes";
  }
  ASSERT_EQ(setxattr(path.c_str(), "user.baloo.rating", binary.data(), binary.size(), 0), 0);

  const e2e::Result r = e2e::Run({path.string(), kLongTitle});
  ExpectNoSignalNorReport(r);
  ASSERT_EQ(r.exit_code, 0) << e2e::Describe(r);
  ASSERT_NE(asftest::HeaderSizeOf(asftest::ReadFileBytes(path)), asftest::HeaderSizeOf(file))
      << "the title was meant to need a rewrite";
  const auto value_of = [&path](const char* name) {
    char buffer[256];
    const ssize_t size = getxattr(path.c_str(), name, buffer, sizeof buffer);
    return size < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(size));
  };
  EXPECT_EQ(value_of("user.xdg.tags"), tags);
  EXPECT_EQ(value_of("user.baloo.rating"), binary);
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A POSIX ACL as the kernel stores it in system.posix_acl_*: a version, then
// (tag, permissions, id) entries sorted by tag and id.
std::string AclValue(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  std::string value;
  const auto put = [&value](std::uint32_t number, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return value;
}
constexpr std::uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::optional<std::string> AttributeOf(const fs::path& path, const char* name) {
  char buffer[1024];
  const ssize_t size = getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
}

// Two copies of the test file in a new folder: one to mark, one left plain.
struct TwoFiles {
  fs::path folder;
  fs::path marked;
  fs::path plain;
};

TwoFiles MakeTwoFiles(const fs::path& folder, const Bytes& file) {
  fs::create_directory(folder);
  const TwoFiles files{folder, folder / "marked.wma", folder / "plain.wma"};
  asftest::WriteFileBytes(files.marked, file);
  asftest::WriteFileBytes(files.plain, file);
  return files;
}

// Gives each file a title that does not fit its header: a rewrite.
void RewriteEach(const TwoFiles& files) {
  for (const fs::path& path : {files.marked, files.plain}) {
    SCOPED_TRACE(path.filename().string());
    const e2e::Result r = e2e::Run({path.string(), kLongTitle});
    ExpectNoSignalNorReport(r);
    ASSERT_EQ(r.exit_code, 0) << e2e::Describe(r);
    ASSERT_EQ(e2e::Run({path.string(), kLongTitle}).out, kLongTitle + "\n");
  }
}

TEST_F(FaultTest, ARewriteKeepsTheFilesAccessControlListAndNoOther) {
  // The folder's default ACL is given to every file made in it: the new file
  // must not take it when the original had none, and must keep its own.
  const TwoFiles files = MakeTwoFiles(root_ / "shared", TestFile());
  fs::permissions(files.plain, static_cast<fs::perms>(0640));
  const std::string own = AclValue({{kUserObject, 6, kNoId}, {kUser, 4, kNobody},
                                    {kGroupObject, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  if (setxattr(files.marked.c_str(), "system.posix_acl_access", own.data(), own.size(), 0) != 0) {
    ASFTEST_SKIP() << "the file system here keeps no POSIX ACLs";
  }
  const std::string inherited = AclValue({{kUserObject, 7, kNoId}, {kUser, 7, kNobody},
                                          {kGroupObject, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
  ASSERT_EQ(setxattr(files.folder.c_str(), "system.posix_acl_default", inherited.data(),
                     inherited.size(), 0),
            0);
  const auto marked_mode = fs::status(files.marked).permissions();

  RewriteEach(files);
  EXPECT_EQ(AttributeOf(files.plain, "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(fs::status(files.plain).permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(AttributeOf(files.marked, "system.posix_acl_access"), own);
  EXPECT_EQ(fs::status(files.marked).permissions(), marked_mode);
}

int InodeFlagsOf(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  close(fd);
  return flags;
}

bool SetInodeFlags(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

TEST_F(FaultTest, ARewriteKeepsTheFilesInodeFlagsAndNoOther) {
  // chattr +d +A on the file: the new file keeps "no dump" and "no access
  // time". chattr +A on the folder: files made in it inherit the flag, but
  // the new file of one that had it removed must not.
  constexpr int kFlags = FS_NODUMP_FL | FS_NOATIME_FL;
  const TwoFiles files = MakeTwoFiles(root_ / "music", TestFile());
  const int folder_flags = InodeFlagsOf(files.folder);
  const int file_flags = InodeFlagsOf(files.plain);
  if (folder_flags == -1 || file_flags == -1 || !SetInodeFlags(files.marked, file_flags | kFlags) ||
      !SetInodeFlags(files.folder, folder_flags | FS_NOATIME_FL)) {
    ASFTEST_SKIP() << "the file system here keeps no inode flags (or setting them needs root)";
  }
  RewriteEach(files);
  EXPECT_EQ(InodeFlagsOf(files.marked) & kFlags, kFlags) << std::hex << InodeFlagsOf(files.marked);
  EXPECT_EQ(InodeFlagsOf(files.plain) & kFlags, 0) << std::hex << InodeFlagsOf(files.plain);
}


// --- What a write clears -----------------------------------------------------

// A drop box (1733): its users may make and rename files in it, not list
// it. A retitle that needs a new file works there.
TEST_F(FaultTest, AFolderThatMayNotBeReadTakesARewrite) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody";
  const fs::path folder = root_ / "drop-box";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 01733), 0);
  const Bytes file = TestFile();
  const fs::path path = folder / "song.wma";
  asftest::WriteFileBytes(path, file);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  const e2e::Result r = e2e::Run({path.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(r);
  EXPECT_EQ(r.exit_code, 0) << e2e::Describe(r);
  EXPECT_GT(fs::file_size(path), file.size());
  EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});
}

// The same in place: the bits and capabilities a write clears are put back
// where the run may set them, and the run is refused before it writes where
// it may not, naming the cause.
TEST_F(FaultTest, AnInPlaceRetitleKeepsSetIdBitsAndFileCapabilitiesOrIsRefused) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody and to set capabilities";
  const Bytes file = TestFile();
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  const std::string capabilities = asftest::BindServiceCapability();
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    bool with_capabilities;
    bool by_nobody;
    int exit_code;
    const char* words;  // on standard error, when refused
  } const cases[] = {
      {"set-user-ID, by its owner", kNobody, 04755, false, true, 0, nullptr},
      {"set-group-ID of its own group, by its owner", kNobody, 02775, false, true, 0, nullptr},
      {"set-group-ID of a group the owner is not in", 0, 02755, false, true, kAccessDenied,
       "set-group-ID bit"},
      {"capabilities, by their owner", kNobody, 0644, true, true, kAccessDenied, "capabilities"},
      {"capabilities, by root", kNobody, 0644, true, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / "song.wma";
    fs::remove(path);
    asftest::WriteFileBytes(path, file);
    ASSERT_EQ(chown(path.c_str(), kNobody, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.with_capabilities && setxattr(path.c_str(), "security.capability", capabilities.data(),
                                        capabilities.size(), 0) != 0) {
      ASFTEST_SKIP() << "the file system here keeps no file capabilities";
    }
    const e2e::Result r =
        c.by_nobody ? e2e::Run({path.string(), kShortTitle}, AsNobody()) : e2e::Run({path.string(), kShortTitle});
    ExpectNoSignalNorReport(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << e2e::Describe(r);
    if (c.exit_code == 0) {
      EXPECT_NE(asftest::ReadFileBytes(path), file);
      EXPECT_EQ(fs::file_size(path), file.size()) << "not written in place";
    } else {
      EXPECT_EQ(asftest::ReadFileBytes(path), file);
      EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    }
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    if (c.with_capabilities) {
      EXPECT_EQ(AttributeOf(path, "security.capability"), capabilities);
    }
    EXPECT_EQ(Entries(folder), std::set<std::string>{"song.wma"});
  }
}

// A write clears the set-user-ID and set-group-ID bits (unless root writes)
// and the file capabilities (whoever writes): the new file gets them after
// its data.
TEST_F(FaultTest, ARewriteKeepsSetIdBitsAndFileCapabilities) {
  if (geteuid() != 0) ASFTEST_SKIP() << "needs root to act as the user nobody and to set capabilities";
  const Bytes file = TestFile();
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);

  const fs::path set_id = folder / "set-id.wma";
  asftest::WriteFileBytes(set_id, file);
  ASSERT_EQ(chown(set_id.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(set_id.c_str(), 06755), 0);
  const e2e::Result by_owner = e2e::Run({set_id.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(by_owner);
  EXPECT_EQ(by_owner.exit_code, 0) << e2e::Describe(by_owner);
  EXPECT_NE(asftest::ReadFileBytes(set_id), file);
  struct stat status {};
  ASSERT_EQ(stat(set_id.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 06755u);

  // A set-group-ID bit of a group that nobody is not in (the folder hands its
  // group to new files) cannot be set again by nobody: the change is refused.
  const fs::path foreign_group = root_ / "foreign-group";
  fs::create_directory(foreign_group);
  ASSERT_EQ(chmod(foreign_group.c_str(), 02777), 0);
  const fs::path group_id = foreign_group / "set-group-id.wma";
  asftest::WriteFileBytes(group_id, file);
  ASSERT_EQ(chown(group_id.c_str(), kNobody, 0), 0);
  ASSERT_EQ(chmod(group_id.c_str(), 02755), 0);
  const e2e::Result refused = e2e::Run({group_id.string(), kLongTitle}, AsNobody());
  ExpectNoSignalNorReport(refused);
  EXPECT_EQ(refused.exit_code, kAccessDenied) << e2e::Describe(refused);
  EXPECT_NE(refused.err.find("set-group-ID bit"), std::string::npos) << refused.err;
  EXPECT_EQ(asftest::ReadFileBytes(group_id), file);
  ASSERT_EQ(stat(group_id.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 02755u);
  EXPECT_EQ(Entries(foreign_group), std::set<std::string>{"set-group-id.wma"});

  const std::string capabilities = asftest::BindServiceCapability();
  const fs::path capable = folder / "capable.wma";
  asftest::WriteFileBytes(capable, file);
  if (setxattr(capable.c_str(), "security.capability", capabilities.data(), capabilities.size(),
               0) != 0) {
    ASFTEST_SKIP() << "the file system here keeps no file capabilities";
  }
  const e2e::Result by_root = e2e::Run({capable.string(), kLongTitle});
  ExpectNoSignalNorReport(by_root);
  EXPECT_EQ(by_root.exit_code, 0) << e2e::Describe(by_root);
  EXPECT_NE(asftest::ReadFileBytes(capable), file);
  EXPECT_EQ(AttributeOf(capable, "security.capability"), capabilities);
}

}  // namespace
}  // namespace fault_e2e
