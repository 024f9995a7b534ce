// The one bounds-checked reader all ASF parsing goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "header.h"

namespace asf {

// Names a field, or a stretch of bytes, for an error message: "Extended
// Content Description descriptor 3 name length". It holds views of text
// that lives as long as the program and builds the message only when an
// error is thrown, so a read that succeeds costs no text.
class FieldName {
 public:
  // Implicit, so that a plain name can be passed where a field is named.
  constexpr FieldName(const char* field) : field_(field) {}
  constexpr FieldName(std::string_view object, std::string_view field)
      : object_(object), field_(field) {}
  // A field of the index-th repeated part ("descriptor", "record") of an object.
  constexpr FieldName(std::string_view object, std::string_view part, std::size_t index,
                      std::string_view field)
      : object_(object), part_(part), index_(index), field_(field) {}

  std::string Text() const;

 private:
  std::string_view object_;
  std::string_view part_;
  std::optional<std::size_t> index_;
  std::string_view field_;
};

// Little-endian reads over a span of bytes that sits at absolute offset
// `base` in the file. Every read checks what is left first; a failure throws
// FormatError(kMalformed) naming the field and its absolute offset.
class ByteReader {
 public:
  // `enclosing` names what the span is ("Content Description object"), for
  // messages such as "Title Length runs past the Content Description object".
  ByteReader(std::span<const std::uint8_t> bytes, std::uint64_t base, FieldName enclosing);

  std::uint64_t offset() const { return base_ + position_; }  // absolute
  std::uint64_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }
  const FieldName& enclosing() const { return enclosing_; }

  std::uint8_t U8(const FieldName& field);
  std::uint16_t U16(const FieldName& field);
  std::uint32_t U32(const FieldName& field);
  std::uint64_t U64(const FieldName& field);
  Guid ReadGuid(const FieldName& field);

  // `count` bytes. `count` is checked against what is left before anything
  // is allocated. When the count was read from a length field, pass that
  // field's offset: the error then points at the length that does not hold.
  Bytes ReadBytes(std::uint64_t count, const FieldName& field);
  Bytes ReadBytes(std::uint64_t count, const FieldName& field, std::uint64_t length_offset);
  Bytes ReadRest();
  // The rest, as a view of the bytes read.
  std::span<const std::uint8_t> ViewRest();

  // A reader over the next `count` bytes, which this reader skips.
  ByteReader Sub(std::uint64_t count, const FieldName& field, FieldName sub_enclosing);

  // Throws kMalformed at `offset` with "<message>".
  [[noreturn]] static void Fail(std::uint64_t offset, const std::string& message);
  // Throws kMalformed at `offset`: "<field> <value> <complaint>".
  [[noreturn]] static void Fail(std::uint64_t offset, const FieldName& field, std::uint64_t value,
                                std::string_view complaint);

 private:
  std::span<const std::uint8_t> Take(std::uint64_t count, const FieldName& field);

  std::span<const std::uint8_t> bytes_;
  std::uint64_t base_;
  std::size_t position_ = 0;
  FieldName enclosing_;
};

}  // namespace asf
