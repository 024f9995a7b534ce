// Unicode text as the program handles it: UTF-16 inside, UTF-8 where bytes
// come in or go out (arguments, file names, records), and UTF-16LE as ASF
// and ID3 store it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// One UTF-16 code unit as the system passes text: wchar_t on Windows, where
// it is 16 bits wide, char16_t elsewhere.
#ifdef _WIN32
using Utf16Unit = wchar_t;
#else
using Utf16Unit = char16_t;
#endif
using Utf16 = std::basic_string<Utf16Unit>;
using Utf16View = std::basic_string_view<Utf16Unit>;

// What stands for a character that cannot be decoded.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A character of UTF-16 text: a surrogate pair's code point, or one unit as
// it is (a lone surrogate too); `length` is the units it takes.
struct Utf16Character {
  char32_t value = 0;
  std::size_t length = 1;
  constexpr bool IsLoneSurrogate() const { return IsSurrogate(value); }
};

// The character that starts at units[index], which must be a unit of
// `units` (a string or a string view of 16-bit units).
template <typename Units>
constexpr Utf16Character CharacterAt(const Units& units, std::size_t index) {
  const char32_t unit = units[index];
  if (IsHighSurrogate(unit) && index + 1 < units.size() && IsLowSurrogate(units[index + 1])) {
    const char32_t low = units[index + 1];
    return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 2};
  }
  return {unit, 1};
}

// A valid UTF-8 sequence: its code point and the bytes it takes.
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The valid UTF-8 sequence that starts at bytes[index]; none where the byte
// there leads none, or the sequence is cut short, overlong, a surrogate or
// past U+10FFFF.
std::optional<Utf8Sequence> Utf8SequenceAt(std::span<const std::uint8_t> bytes, std::size_t index);

void AppendUtf8(std::string& out, char32_t code_point);
void AppendUtf16(Utf16& out, char32_t code_point);

// Decodes UTF-8 into UTF-16. A byte that is not part of a valid sequence
// becomes the lone surrogate U+DC00 + byte (only U+DC80..U+DCFF arise), so
// EncodeFileName() gives back the exact bytes.
Utf16 DecodeArgument(std::string_view bytes);

// The byte that DecodeArgument() made `unit` of, where it made one.
std::optional<std::uint8_t> EscapedByte(char32_t unit);

// The inverse of DecodeArgument(): the bytes of a file name. Returns nothing
// for a lone surrogate that DecodeArgument() cannot have produced.
std::optional<std::string> EncodeFileName(Utf16View name);

// Whether `text` holds no lone surrogate: what DecodeArgument() made of bytes
// that are not UTF-8, or a title stored as no UTF-16 writer would.
bool IsUnicodeText(Utf16View text);

// UTF-16 to UTF-8, exactly, whatever the locale; nothing for a lone
// surrogate, which no UTF-8 can give back.
std::optional<std::string> EncodeText(Utf16View text);

// The same conversions where text must come out whatever went in: a byte
// that starts no valid sequence, or a lone surrogate, becomes U+FFFD.
Utf16 DecodeUtf8Lossy(std::span<const std::uint8_t> bytes);
std::string EncodeUtf8Lossy(Utf16View text);

// The unit at `index` of UTF-16LE `bytes`, which must hold it.
constexpr Utf16Unit Utf16LeUnitAt(std::span<const std::uint8_t> bytes, std::size_t index) {
  return static_cast<Utf16Unit>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

// The text of a stored UTF-16LE string: its units up to the first null unit;
// an odd trailing byte is no unit.
Utf16 Utf16LeText(std::span<const std::uint8_t> bytes);

// `text` as UTF-16LE bytes.
std::vector<std::uint8_t> ToUtf16Le(Utf16View text);

}  // namespace text
