// The one bounds-checked reader all ASF parsing goes through.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "header.h"

namespace asf {

// Little-endian reads over a span of bytes that sits at absolute offset
// `base` in the file. Every read checks what is left first; a failure throws
// FormatError(kMalformed) naming the field and its absolute offset.
class ByteReader {
 public:
  // `enclosing` names what the span is ("the Content Description object"),
  // for messages such as "Title Length runs past the Content Description
  // object".
  ByteReader(std::span<const std::uint8_t> bytes, std::uint64_t base, std::string enclosing);

  std::uint64_t offset() const { return base_ + position_; }  // absolute
  std::uint64_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }
  const std::string& enclosing() const { return enclosing_; }

  std::uint8_t U8(std::string_view field);
  std::uint16_t U16(std::string_view field);
  std::uint32_t U32(std::string_view field);
  std::uint64_t U64(std::string_view field);
  Guid ReadGuid(std::string_view field);

  // `count` bytes. `count` is checked against what is left before anything
  // is allocated. When the count was read from a length field, pass that
  // field's offset: the error then points at the length that does not hold.
  Bytes ReadBytes(std::uint64_t count, std::string_view field);
  Bytes ReadBytes(std::uint64_t count, std::string_view field, std::uint64_t length_offset);
  Bytes ReadRest();

  // A reader over the next `count` bytes, which this reader skips.
  ByteReader Sub(std::uint64_t count, std::string_view field, std::string sub_enclosing);

  // Throws kMalformed at `offset` with "<message>".
  [[noreturn]] static void Fail(std::uint64_t offset, const std::string& message);

 private:
  std::span<const std::uint8_t> Take(std::uint64_t count, std::string_view field);

  std::span<const std::uint8_t> bytes_;
  std::uint64_t base_;
  std::size_t position_ = 0;
  std::string enclosing_;
};

}  // namespace asf
