// What the file store's tests share: a fresh folder per test, files of known
// bytes, and looks at a file and its folder from outside the store.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "failure_cause.h"
#include "backup_record.h"
#include "media_file.h"
#include "files.h"
#include "os_calls.h"
#include "os_fault_injection.h"
#include "skip.h"
#include "store_settings.h"
#include "temporary_file.h"

namespace editor {

using fault_injection::Call;
using fault_injection::Fault;
using fault_injection::FaultInjector;
using fault_injection::BeforeCall;
using fault_injection::FailCall;
using fault_injection::FailPath;
using fault_injection::NameOf;
using fault_injection::RetriedAfterInterrupt;
using fault_injection::ShortenCall;
using fault_injection::Transfers;
using Bytes = std::vector<std::uint8_t>;

inline constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
inline constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
inline constexpr HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
inline constexpr HRESULT kSharingViolation = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
inline constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
inline constexpr HRESULT kLockViolation = HRESULT_FROM_WIN32(33);  // ERROR_LOCK_VIOLATION
inline constexpr HRESULT kTooManyOpenFiles = HRESULT_FROM_WIN32(4);  // ERROR_TOO_MANY_OPEN_FILES
inline constexpr HRESULT kFileExists = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);

Bytes Pattern(std::size_t size, std::uint8_t seed);

Bytes ReadRange(const std::string& path, std::uint64_t offset, std::size_t size);

// The file's bytes; none for a file that is gone (some tests remove it).
Bytes BytesOrNone(const std::string& path);

// Compares whole files without printing them: size, then the first difference.
testing::AssertionResult HasBytes(const std::string& path, const Bytes& expected);

std::span<const std::uint8_t> First(const Bytes& bytes, std::size_t count);

Bytes Concatenate(const Bytes& header, const Bytes& original, std::size_t from);

struct stat StatOf(const std::string& path);

// Another program's same-size write at `offset`, with the file's times put
// back as they were.
void OverwriteByteKeepingTimes(const std::string& path, std::streamoff offset);

std::set<std::string> Entries(const std::string& folder);

// Puts beside the file at `path` what a killed rewrite that keeps its links
// leaves: a backup holding `bytes`, marked with a record bound to the file;
// `finished`: killed once the rewrite finished, the file as it is now. The
// record goes through `edit` first, where given. Returns the backup's path.
// The record that the backup at `path` carries; nothing where it has none.
std::optional<BackupRecord> BackupRecordAt(const std::string& path);

std::string PlantBackup(const std::string& path, const Bytes& bytes, bool finished = false,
                        const std::function<void(BackupRecord&)>& edit = {});

int OpenDescriptorCount();

// Opens `path` into `file`; a failure ends the test (through
// ASSERT_NO_FATAL_FAILURE) before anything uses the file.
void OpenOrFail(const std::string& path, std::unique_ptr<MediaFile>* file);

// A fresh folder per test, removed afterwards.
class MediaFileTest : public testing::Test {
 protected:
  asftest::TempDir temp_dir_{"media_file", testing::TempDir()};
  std::string folder_ = temp_dir_.path().string();
  std::string path_ = folder_ + "/song.wma";
};

// Sets the store's settings for one test, and puts the defaults back.
class StoreSettingsFor {
 public:
  explicit StoreSettingsFor(runtime::HardLinks hard_links) {
    runtime::ActiveStoreSettings().hard_links = hard_links;
  }
  ~StoreSettingsFor() { runtime::ActiveStoreSettings() = runtime::StoreSettings{}; }
};

}  // namespace editor
