/*
 * Every read goes through Take, which checks the count against what is left before slicing the
 * span and moving position_ on; a short span throws FormatError(kMalformed) through Fail. Message
 * text is built from FieldName only on that failure path. Sub hands out a child reader whose base
 * is the absolute offset of its first byte, so nested readers report file offsets.
 */
#include "byte_reader.h"

#include <algorithm>
#include <utility>

namespace asf {

// Joins the non-empty parts with one space, in the order object, part, index, field: "Extended
// Content Description", "descriptor", 3, "name length" gives "Extended Content Description
// descriptor 3 name length".
std::string FieldName::Text() const {
  std::string text;
  const auto append = [&text](std::string_view word) {
    if (word.empty()) return;
    if (!text.empty()) text += ' ';
    text += word;
  };
  append(object_);
  append(part_);
  if (index_) append(std::to_string(*index_));
  append(field_);
  return text;
}

ByteReader::ByteReader(std::span<const std::uint8_t> bytes, std::uint64_t base,
                       FieldName enclosing)
    : bytes_(bytes), base_(base), enclosing_(enclosing) {}

void ByteReader::Fail(std::uint64_t offset, const std::string& message) {
  throw FormatError(FormatError::Kind::kMalformed, offset, message);
}

void ByteReader::Fail(std::uint64_t offset, const FieldName& field, std::uint64_t value,
                      std::string_view complaint) {
  Fail(offset, field.Text() + " " + std::to_string(value) + " " + std::string(complaint));
}

std::span<const std::uint8_t> ByteReader::Take(std::uint64_t count, const FieldName& field) {
  // The count is checked as a 64-bit value before the cast to size_t, so a huge count never
  // reaches subspan truncated.
  if (count > remaining()) {
    Fail(offset(), field.Text() + " (" + std::to_string(count) + " bytes) runs past the " +
                       enclosing_.Text());
  }
  const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(count));
  position_ += static_cast<std::size_t>(count);
  return taken;
}

std::uint8_t ByteReader::U8(const FieldName& field) { return Take(1, field)[0]; }

std::uint16_t ByteReader::U16(const FieldName& field) {
  const auto b = Take(2, field);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t ByteReader::U32(const FieldName& field) {
  const auto b = Take(4, field);
  std::uint32_t value = 0;
  // Byte i lands at bits 8*i, so bytes 01 02 03 04 read as 0x04030201.
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{b[i]} << (8 * i);
  return value;
}

std::uint64_t ByteReader::U64(const FieldName& field) {
  const auto b = Take(8, field);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{b[i]} << (8 * i);
  return value;
}

Guid ByteReader::ReadGuid(const FieldName& field) {
  const auto b = Take(16, field);
  Guid guid;
  std::copy(b.begin(), b.end(), guid.bytes.begin());
  return guid;
}

Bytes ByteReader::ReadBytes(std::uint64_t count, const FieldName& field) {
  const auto b = Take(count, field);
  return Bytes(b.begin(), b.end());
}

Bytes ByteReader::ReadBytes(std::uint64_t count, const FieldName& field,
                            std::uint64_t length_offset) {
  // Checking here first makes the error point at length_offset, where the bad length was read,
  // rather than at the current position.
  if (count > remaining()) {
    Fail(length_offset, field.Text() + " length " + std::to_string(count) + " runs past the " +
                            enclosing_.Text());
  }
  return ReadBytes(count, field);
}

// Taking exactly remaining() never fails and leaves the reader at_end; an empty rest gives an
// empty result.
Bytes ByteReader::ReadRest() { return ReadBytes(remaining(), "rest"); }

std::span<const std::uint8_t> ByteReader::ViewRest() { return Take(remaining(), "rest"); }

ByteReader ByteReader::Sub(std::uint64_t count, const FieldName& field, FieldName sub_enclosing) {
  // The start is taken before Take advances, so a sub-reader over bytes at absolute offset 100
  // reports its first byte as 100. The parent skips all `count` bytes whether or not the
  // sub-reader reads them.
  const std::uint64_t start = offset();
  return ByteReader(Take(count, field), start, sub_enclosing);
}

}  // namespace asf
