// The counterpart of ByteReader: appends little-endian fields to a buffer.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "header.h"

namespace asf {

// Refuses any value wider than its field rather than cutting it: a length
// cut to 16 bits would silently lose a title's end.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void U16(std::uint64_t value, const char* field) { Put(value, 2, field); }
  void U32(std::uint64_t value, const char* field) { Put(value, 4, field); }
  void U64(std::uint64_t value) { Put(value, 8, "QWORD"); }
  void Raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Byte by byte: GCC 12 at -O2 wrongly warns that the range insert
  // overflows after reserve().
  void Raw(const Guid& guid) {
    for (const std::uint8_t byte : guid.bytes) out_.push_back(byte);
  }

 private:
  void Put(std::uint64_t value, int width, const char* field) {
    if (width < 8 && value >> (8 * width) != 0) {
      throw std::length_error(std::string(field) + " of " + std::to_string(value) +
                              " does not fit its " + std::to_string(8 * width) + "-bit field");
    }
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  Bytes& out_;
};

}  // namespace asf
