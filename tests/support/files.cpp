/*
 * Gives each test its own temporary folder and whole-file reads and writes. TempDir owns a folder
 * made by mkdtemp and removes it recursively on destruction. ReadFileBytes and WriteFileBytes turn
 * a failure to open, a short read or a write failure into std::runtime_error.
 */
#include "files.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace asftest {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed and then kept as
  // the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are discarded so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

asf::Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // One read of the whole file: a byte at a time takes minutes for the
  // largest headers in a debug build.
  asf::Bytes bytes(static_cast<std::size_t>(std::filesystem::file_size(path)));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Both a short read and bytes left past the expected size fail, which catches a file that
  // changed size between file_size and the read.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size()) || in.peek() != EOF) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

void WriteFileBytes(const std::filesystem::path& path, const asf::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close so that failures while flushing are reported too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string BindServiceCapability() {
  // All bytes not set below stay zero.
  std::string value(20, '\0');  // revision 2: little-endian words
  value[0] = 0x01;               // effective
  value[3] = 0x02;               // revision 2
  value[5] = 0x04;               // permitted: bit 10
  return value;
}

}  // namespace asftest
