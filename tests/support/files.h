// Test support: a temporary folder per test and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "header.h"

namespace asftest {

// A fresh folder named `prefix` plus a unique suffix under `base`, removed
// with all its contents at destruction. Throws std::runtime_error when the
// folder cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "asftitle",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole-file I/O; both throw std::runtime_error on failure.
asf::Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const asf::Bytes& bytes);

// A `security.capability` value, as setcap stores it, that grants
// CAP_NET_BIND_SERVICE, permitted and effective.
std::string BindServiceCapability();

}  // namespace asftest
