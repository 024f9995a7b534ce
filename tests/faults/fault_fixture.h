// What the end-to-end fault tests share: the test file, a fresh folder per
// test with a copy of the program that the user nobody may run, mounts and
// loop devices undone afterwards, and the checks every run ends with.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "asf_builder.h"
#include "files.h"
#include "run_program.h"
#include "skip.h"


namespace fault_e2e {

namespace fs = std::filesystem;
using asftest::Bytes;

inline constexpr int kAccessDenied = 0x05;
inline constexpr int kFileChanged = 0x20;  // HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)
inline constexpr int kDiskFull = 0x70;     // HRESULT_FROM_WIN32(ERROR_DISK_FULL)
inline constexpr int kTooManyOpenFiles = 0x04;  // HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)
inline constexpr int kNotSupported = 0x32;  // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
inline constexpr int kFileExists = 0x50;    // HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)
inline constexpr int kFileTooLarge = 0xDF;  // HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)
inline constexpr uid_t kNobody = 65534;

// A file whose header keeps 512 bytes of padding: a short title is written in
// place, a long one makes the program rewrite the whole file.
inline Bytes TestFile(std::uint32_t packets = 64) {
  asftest::FileLayout layout;
  layout.top_padding_size = 512;
  layout.packet_count = packets;
  layout.packet_size = 1024;
  return asftest::BuildFile(layout);
}
inline const std::string kShortTitle = "Short";
inline const std::string kLongTitle(3000, 'L');

inline std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

inline void ExpectNoSignalNorReport(const e2e::Result& r) {
  EXPECT_EQ(r.signal, 0) << e2e::Describe(r);
  EXPECT_FALSE(r.timed_out) << e2e::Describe(r);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << e2e::Describe(r);
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << e2e::Describe(r);
}

inline void BecomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

// Whether the user nobody may run `program` (every folder on its path open
// to others).
inline bool NobodyCanRun(const fs::path& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    BecomeNobody();
    _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    for (const std::string& device : loop_devices_) {
      std::system(("losetup -d '" + device + "' >/dev/null 2>&1").c_str());
    }
  }
  // A tmpfs of `bytes` at root_/name, or nothing where mounting is refused.
  std::optional<fs::path> MountTmpfs(const std::string& name, std::uint64_t bytes) {
    const fs::path at = root_ / name;
    fs::create_directory(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
    mounts_.push_back(at);
    return at;
  }
  // An ext4 file system of 32 MiB at root_/name, on a loop device, or
  // nothing where making or mounting one is refused.
  std::optional<fs::path> MountExt4(const std::string& name) {
    const fs::path image = root_ / (name + ".img");
    const fs::path at = root_ / name;
    fs::create_directory(at);
    asftest::WriteFileBytes(image, Bytes{});
    fs::resize_file(image, 32 << 20);
    const std::string make = "mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount_it =
        "mount -o loop '" + image.string() + "' '" + at.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || std::system(mount_it.c_str()) != 0) return std::nullopt;
    mounts_.push_back(at);
    return at;
  }
  // An exFAT file system of 64 MiB at root_/name, through FUSE on a loop
  // device, or nothing where making or mounting one is refused.
  std::optional<fs::path> MountExfat(const std::string& name) {
    const fs::path image = root_ / (name + ".img");
    const fs::path at = root_ / name;
    fs::create_directory(at);
    asftest::WriteFileBytes(image, Bytes{});
    fs::resize_file(image, 64 << 20);
    const std::string make = "mkfs.exfat '" + image.string() + "' >/dev/null 2>&1";
    const std::string attach = "losetup -f --show '" + image.string() + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) return std::nullopt;
    FILE* output = popen(attach.c_str(), "r");
    char device[64] = {};
    const bool attached = output != nullptr && fgets(device, sizeof device, output) != nullptr;
    if (output != nullptr) pclose(output);
    if (!attached) return std::nullopt;
    loop_devices_.push_back(std::string(device, strcspn(device, "\n")));
    if (!MountExfatAgain(at)) return std::nullopt;
    return at;
  }
  // Mounts the exFAT file system of MountExfat at `at` again, as after a
  // reboot or a replug.
  bool MountExfatAgain(const fs::path& at) {
    if (std::find(mounts_.begin(), mounts_.end(), at) != mounts_.end()) {
      if (umount(at.c_str()) != 0) return false;
      std::erase(mounts_, at);
    }
    const std::string mount_it =
        "mount.exfat-fuse '" + loop_devices_.back() + "' '" + at.string() + "' >/dev/null 2>&1";
    if (std::system(mount_it.c_str()) != 0) return false;
    mounts_.push_back(at);
    return true;
  }
  // Options that run a copy of the program as the user nobody. The copy lies
  // in a folder of its own beside the test's, open to all: the build folder
  // may not be (under a private home, say).
  e2e::Options AsNobody() {
    if (program_copy_.empty()) {
      const fs::path& folder = program_folder_.emplace("asftitle-program", root_.parent_path()).path();
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
      program_copy_ = folder / "asftitle";
      fs::copy_file(e2e::Program(), program_copy_);
      EXPECT_TRUE(NobodyCanRun(program_copy_))
          << "the user nobody cannot reach " << program_copy_
          << ": set TMPDIR to a folder open to all";
    }
    e2e::Options options;
    options.program = program_copy_;
    options.in_child = BecomeNobody;
    return options;
  }
  // Under /var/tmp unless TMPDIR says otherwise.
  static fs::path TemporaryBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr ? base : "/var/tmp";
  }
  asftest::TempDir root_dir_{"asftitle-faults", TemporaryBase()};
  const fs::path root_ = root_dir_.path();
  std::optional<asftest::TempDir> program_folder_;
  fs::path program_copy_;
  std::vector<fs::path> mounts_;
  std::vector<std::string> loop_devices_;
};

}  // namespace fault_e2e
