// The counterpart of ByteReader: appends little-endian fields (big-endian
// ones for the ID3 tags a header may hold) to a buffer,
// or, for a write in place, keeps those that land in one window and holds
// every other byte to the bytes the file has there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "header.h"

namespace asf {

// Refuses any value wider than its field rather than cutting it: a length
// cut to 16 bits would silently lose a title's end.
class ByteWriter {
 public:
  // Every byte goes to `out`.
  explicit ByteWriter(Bytes& out) : out_(out) {}
  // Only the bytes written within `window` go to `out`; every other one is
  // compared with the byte `as_read` holds at its place (matches_as_read).
  ByteWriter(Bytes& out, std::span<const std::uint8_t> as_read, ByteRange window)
      : out_(out), as_read_(as_read), window_(window) {}

  void U16(std::uint64_t value, const char* field) { Put(value, 2, field, false); }
  void U32(std::uint64_t value, const char* field) { Put(value, 4, field, false); }
  void U64(std::uint64_t value) { Put(value, 8, "QWORD", false); }
  // `width` bytes, most significant first.
  void BigEndian(std::uint64_t value, std::size_t width, const char* field) {
    Put(value, width, field, true);
  }
  void Raw(std::span<const std::uint8_t> bytes);
  void Raw(const Guid& guid) { Raw(std::span(guid.bytes)); }

  // How many bytes have been written.
  std::uint64_t position() const { return position_; }
  // Whether every byte written outside the window is the one `as_read`
  // holds at its place; true without a window.
  bool matches_as_read() const { return matches_as_read_; }

 private:
  void Put(std::uint64_t value, std::size_t width, const char* field, bool big_endian) {
    if (width < 8 && value >> (8 * width) != 0) {
      throw TooLargeError(std::string(field) + " of " + std::to_string(value) +
                          " does not fit its " + std::to_string(8 * width) + "-bit field");
    }
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < width; ++i) {
      bytes[big_endian ? width - 1 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    Raw(std::span(bytes, width));
  }
  // Holds `written`, written at `at`, to the bytes `as_read` holds there.
  void Compare(std::span<const std::uint8_t> written, std::uint64_t at);

  Bytes& out_;
  std::span<const std::uint8_t> as_read_;
  std::optional<ByteRange> window_;
  std::uint64_t position_ = 0;
  bool matches_as_read_ = true;
};

}  // namespace asf
