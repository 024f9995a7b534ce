/*
 * Converts text between UTF-8 bytes, UTF-16 units and UTF-16LE bytes. Two templated walks,
 * DecodeUtf8 and EncodeUtf8, go one character at a time and differ only in the callback that
 * handles what cannot be converted. DecodeArgument keeps each stray byte as the unit 0xDC00 plus
 * the byte, so EncodeFileName gives the same bytes back. The lossy pair puts U+FFFD there instead,
 * and EncodeText gives up. Utf8SequenceAt checks each UTF-8 sequence, and AppendUtf8 and
 * AppendUtf16 write one code point.
 */
#include "text.h"

namespace text {
namespace {

// DecodeArgument() keeps a byte that is no UTF-8 as this plus the byte.
constexpr char32_t kEscapeBase = 0xDC00;

std::span<const std::uint8_t> BytesOf(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// UTF-8 to UTF-16; stray(byte) gives what a byte that starts no valid
// sequence becomes.
template <typename Stray>
Utf16 DecodeUtf8(std::span<const std::uint8_t> bytes, Stray stray) {
  Utf16 out;
  // Each byte yields at most one unit: a four-byte sequence gives two units, and every shorter
  // input gives one or fewer per byte.
  out.reserve(bytes.size());
  for (std::size_t index = 0; index < bytes.size();) {
    if (const std::optional<Utf8Sequence> sequence = Utf8SequenceAt(bytes, index)) {
      AppendUtf16(out, sequence->code_point);
      index += sequence->length;
    } else {
      // A stray byte is consumed alone, so the walk resynchronises at the next byte.
      AppendUtf16(out, stray(bytes[index]));
      ++index;
    }
  }
  return out;
}

// UTF-16 to UTF-8; lone(out, unit) writes what a lone surrogate becomes, or
// returns false where none can stand for it.
template <typename Lone>
std::optional<std::string> EncodeUtf8(Utf16View text, Lone lone) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    const Utf16Character character = CharacterAt(text, index);
    index += character.length;
    if (!character.IsLoneSurrogate()) {
      AppendUtf8(out, character.value);
    } else if (!lone(out, character.value)) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Example: C3 A9 has a lead in C2..DF, so length is 2 and code_point starts at 0x03. It becomes
// (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the result is U+00E9 of length 2. Leads C0
// and C1 could only start overlong forms and are refused outright.
std::optional<Utf8Sequence> Utf8SequenceAt(std::span<const std::uint8_t> bytes, std::size_t index) {
  const std::uint8_t lead = bytes[index];
  std::size_t length = 0;
  char32_t least = 0;  // no overlong forms
  char32_t code_point = 0;
  if (lead < 0x80) {
    return Utf8Sequence{lead, 1};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, code_point = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the input is refused, so its lead becomes a stray byte.
  if (bytes.size() - index < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = bytes[index + i];
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  // The check against least catches overlong E0 and F0 forms, the upper bound catches F4 above
  // 0x10FFFF, and encoded surrogates are refused too.
  if (code_point < least || code_point > 0x10FFFF || IsSurrogate(code_point)) return std::nullopt;
  return Utf8Sequence{code_point, length};
}

void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

void AppendUtf16(Utf16& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<Utf16Unit>(code_point));
  } else {
    // Example: U+1F600 becomes 0xF600 here, which gives the pair D83D DE00.
    code_point -= 0x10000;
    out.push_back(static_cast<Utf16Unit>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<Utf16Unit>(0xDC00 + (code_point & 0x3FF)));
  }
}

Utf16 DecodeArgument(std::string_view bytes) {
  return DecodeUtf8(BytesOf(bytes), [](std::uint8_t byte) { return kEscapeBase + byte; });
}

std::optional<std::uint8_t> EscapedByte(char32_t unit) {
  // Only bytes from 0x80 up can be stray, because any byte below that is a valid one-byte
  // sequence. So only units 0xDC80..0xDCFF are taken as escapes, and any other lone surrogate
  // makes EncodeFileName fail.
  if (unit < kEscapeBase + 0x80 || unit > kEscapeBase + 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(unit - kEscapeBase);
}

std::optional<std::string> EncodeFileName(Utf16View name) {
  return EncodeUtf8(name, [](std::string& out, char32_t unit) {
    const std::optional<std::uint8_t> byte = EscapedByte(unit);
    if (byte) out.push_back(static_cast<char>(*byte));
    return byte.has_value();
  });
}

bool IsUnicodeText(Utf16View text) {
  for (std::size_t index = 0; index < text.size();) {
    const Utf16Character character = CharacterAt(text, index);
    if (character.IsLoneSurrogate()) return false;
    index += character.length;
  }
  return true;
}

std::optional<std::string> EncodeText(Utf16View text) {
  return EncodeUtf8(text, [](std::string&, char32_t) { return false; });
}

Utf16 DecodeUtf8Lossy(std::span<const std::uint8_t> bytes) {
  return DecodeUtf8(bytes, [](std::uint8_t) { return kReplacementCharacter; });
}

std::string EncodeUtf8Lossy(Utf16View text) {
  // The dereference never meets nullopt, because this callback always returns true.
  return *EncodeUtf8(text, [](std::string& out, char32_t) {
    AppendUtf8(out, kReplacementCharacter);
    return true;
  });
}

Utf16 Utf16LeText(std::span<const std::uint8_t> bytes) {
  Utf16 units;
  // An odd trailing byte is ignored, and the text ends at the first zero unit.
  for (std::size_t index = 0; index < bytes.size() / 2; ++index) {
    const Utf16Unit unit = Utf16LeUnitAt(bytes, index);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

std::vector<std::uint8_t> ToUtf16Le(Utf16View text) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * text.size());
  for (const Utf16Unit unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

}  // namespace text
