#include "byte_reader.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace asf {

FormatError::FormatError(Kind kind, std::uint64_t offset, const std::string& message)
    : std::runtime_error([&] {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "offset 0x%llx: ",
                      static_cast<unsigned long long>(offset));
        return prefix + message;
      }()),
      kind_(kind),
      offset_(offset) {}

ByteReader::ByteReader(std::span<const std::uint8_t> bytes, std::uint64_t base,
                       std::string enclosing)
    : bytes_(bytes), base_(base), enclosing_(std::move(enclosing)) {}

void ByteReader::Fail(std::uint64_t offset, const std::string& message) {
  throw FormatError(FormatError::Kind::kMalformed, offset, message);
}

std::span<const std::uint8_t> ByteReader::Take(std::uint64_t count, std::string_view field) {
  if (count > remaining()) {
    Fail(offset(), std::string(field) + " (" + std::to_string(count) + " bytes) runs past " +
                       enclosing_);
  }
  const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(count));
  position_ += static_cast<std::size_t>(count);
  return taken;
}

std::uint8_t ByteReader::U8(std::string_view field) { return Take(1, field)[0]; }

std::uint16_t ByteReader::U16(std::string_view field) {
  const auto b = Take(2, field);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t ByteReader::U32(std::string_view field) {
  const auto b = Take(4, field);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{b[i]} << (8 * i);
  return value;
}

std::uint64_t ByteReader::U64(std::string_view field) {
  const auto b = Take(8, field);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{b[i]} << (8 * i);
  return value;
}

Guid ByteReader::ReadGuid(std::string_view field) {
  const auto b = Take(16, field);
  Guid guid;
  std::copy(b.begin(), b.end(), guid.bytes.begin());
  return guid;
}

Bytes ByteReader::ReadBytes(std::uint64_t count, std::string_view field) {
  const auto b = Take(count, field);
  return Bytes(b.begin(), b.end());
}

Bytes ByteReader::ReadBytes(std::uint64_t count, std::string_view field,
                            std::uint64_t length_offset) {
  if (count > remaining()) {
    Fail(length_offset, std::string(field) + " length " + std::to_string(count) + " runs past " +
                            enclosing_);
  }
  return ReadBytes(count, field);
}

Bytes ByteReader::ReadRest() { return ReadBytes(remaining(), "rest"); }

ByteReader ByteReader::Sub(std::uint64_t count, std::string_view field,
                           std::string sub_enclosing) {
  const std::uint64_t start = offset();
  return ByteReader(Take(count, field), start, std::move(sub_enclosing));
}

}  // namespace asf
