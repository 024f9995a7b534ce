/*
 * Converts between UTF-8 bytes and UTF-16 units so that any byte string survives the round trip.
 * DecodeArgument checks each UTF-8 sequence with ValidSequence and appends its code point through
 * AppendUtf16. Any byte that starts no valid sequence becomes the unit 0xDC00 plus that byte.
 * EncodeFileName reverses this: it re-encodes pairs and ordinary units with AppendUtf8 and turns
 * the escape units back into single bytes. EncodeText is the strict path: IsUnicodeText must pass
 * first, so its loop may read each pair's low half unchecked.
 */
#include "text.h"

#include <cstdint>

namespace platform {
namespace {

constexpr Utf16Unit kEscapeBase = 0xDC00;

// Length of the valid UTF-8 sequence at bytes[pos], or 0 when none starts
// there. Stores its code point.
std::size_t ValidSequence(std::string_view bytes, std::size_t pos, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which are
    // overlong.
    length = 2, min = 0x80, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    // Leads above 0xF4 could only start values beyond 0x10FFFF.
    length = 4, min = 0x10000, code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (bytes.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  // Rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so each of its three
  // bytes is escaped on its own.
  if (code_point < min || code_point > 0x10FFFF) return 0;
  // An encoded surrogate such as ED A0 80 is escaped byte by byte, so a decoded surrogate always
  // means either a real pair or an escape.
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

void AppendUtf16(Utf16& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<Utf16Unit>(code_point));
  } else {
    // For U+1F600 the offset is 0xF600, giving the units 0xD83D (0xF600 >> 10 = 0x3D) and 0xDE00
    // (low ten bits 0x200).
    code_point -= 0x10000;
    out.push_back(static_cast<Utf16Unit>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<Utf16Unit>(0xDC00 + (code_point & 0x3FF)));
  }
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

}  // namespace

Utf16 DecodeArgument(std::string_view bytes) {
  Utf16 out;
  // Each input byte yields at most one unit, since four bytes give two units, so this reserve is
  // always enough.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t code_point = 0;
    if (const std::size_t length = ValidSequence(bytes, pos, code_point)) {
      AppendUtf16(out, code_point);
      pos += length;
    } else {
      // Only this one byte is consumed, so decoding resumes at the next byte.
      out.push_back(static_cast<Utf16Unit>(kEscapeBase + static_cast<std::uint8_t>(bytes[pos])));
      ++pos;
    }
  }
  return out;
}

std::optional<std::string> EncodeFileName(Utf16View name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto unit = name[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() &&
        name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (name[i + 1] - 0xDC00u));
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit - kEscapeBase));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

bool IsUnicodeText(Utf16View text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> EncodeText(Utf16View text) {
  if (!IsUnicodeText(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      AppendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace platform
