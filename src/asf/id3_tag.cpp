#include "id3_tag.h"

#include <algorithm>

#include "byte_reader.h"

namespace asf::id3 {
namespace {

constexpr std::size_t kTagHeaderSize = 10;  // "ID3", version, revision, flags, size
constexpr std::size_t kFooterSize = 10;

// Tag header flags.
constexpr std::uint8_t kUnsynchronisation = 0x80;
constexpr std::uint8_t kV22Compression = 0x40;
constexpr std::uint8_t kExtendedHeader = 0x40;
constexpr std::uint8_t kFooter = 0x10;

// Frame format flags (the second flag byte) and status flags (the first).
struct FrameFlagBits {
  std::uint8_t read_only, grouping, compression, encryption, unsynchronisation, length_indicator;
};
constexpr FrameFlagBits kV23Flags{0x20, 0x20, 0x80, 0x40, 0x00, 0x00};
constexpr FrameFlagBits kV24Flags{0x10, 0x40, 0x08, 0x04, 0x02, 0x01};

// Text encodings a text frame declares in its first byte.
constexpr std::uint8_t kLatin1 = 0, kUtf16WithBom = 1, kUtf16Be = 2, kUtf8 = 3;

std::uint32_t BigEndian(ByteReader& reader, int width, const FieldName& field) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | reader.U8(field);
  return value;
}

// Seven bits a byte, the high bit of each clear.
std::uint32_t Syncsafe(ByteReader& reader, const FieldName& field) {
  const std::uint64_t at = reader.offset();
  const std::uint32_t raw = BigEndian(reader, 4, field);
  if ((raw & 0x80808080u) != 0) ByteReader::Fail(at, field, raw, "is not a syncsafe integer");
  return (raw & 0x7F) | (raw >> 1 & 0x3F80) | (raw >> 2 & 0x1FC000) | (raw >> 3 & 0xFE00000);
}

void PutBigEndian(Bytes& out, std::size_t at, int width, std::uint32_t value) {
  for (int i = width - 1; i >= 0; --i, value >>= 8) {
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
  }
}

void PutSyncsafe(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 7) {
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0x7F);
  }
}

bool IsFrameIdCharacter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Throws FormatError where the tag does not parse; nothing where it parses
// but cannot be rewritten safely.
std::optional<EditableTag> Parse(std::span<const std::uint8_t> value) {
  ByteReader reader(value, 0, "ID3 tag");
  if (reader.ReadBytes(3, "ID3 tag identifier") != Bytes{'I', 'D', '3'}) return std::nullopt;
  EditableTag tag;
  tag.version = reader.U8("ID3 tag version");
  const std::uint8_t revision = reader.U8("ID3 tag revision");
  const std::uint8_t flags = reader.U8("ID3 tag flags");
  const std::uint32_t size = Syncsafe(reader, "ID3 tag size");
  if (tag.version < 2 || tag.version > 4) return std::nullopt;
  const std::uint8_t known_flags = tag.version == 2 ? 0xC0 : tag.version == 3 ? 0xE0 : 0xF0;
  if ((flags & ~known_flags) != 0 || (flags & kUnsynchronisation) != 0) return std::nullopt;
  if (tag.version == 2 && (flags & kV22Compression) != 0) return std::nullopt;
  tag.footer = tag.version == 4 && (flags & kFooter) != 0;
  tag.tag_end = kTagHeaderSize + size;

  ByteReader body = reader.Sub(size, "ID3 tag frames", "ID3 tag");
  if (tag.footer) {
    ByteReader footer = reader.Sub(kFooterSize, "ID3 tag footer", "ID3 tag footer");
    if (footer.ReadBytes(3, "ID3 tag footer identifier") != Bytes{'3', 'D', 'I'} ||
        footer.U8("ID3 tag footer version") != tag.version ||
        footer.U8("ID3 tag footer revision") != revision ||
        footer.U8("ID3 tag footer flags") != flags || Syncsafe(footer, "ID3 tag footer size") != size) {
      ByteReader::Fail(tag.tag_end, "ID3 tag footer does not repeat the header");
    }
  }

  if (tag.version > 2 && (flags & kExtendedHeader) != 0) {
    const std::uint64_t at = body.offset();
    if (tag.version == 3) {
      const std::uint32_t length = BigEndian(body, 4, "ID3 extended header size");
      if (length != 6 && length != 10) {
        ByteReader::Fail(at, "ID3 extended header size", length, "is neither 6 nor 10");
      }
      const std::uint32_t extended_flags = BigEndian(body, 2, "ID3 extended header flags");
      if ((extended_flags & 0x8000) != 0 || length != 6) return std::nullopt;  // a CRC
      tag.padding_size_field = static_cast<std::size_t>(body.offset());
      body.ReadBytes(length - 2, "ID3 extended header");
    } else {
      const std::uint32_t length = Syncsafe(body, "ID3 extended header size");
      if (length < 6) ByteReader::Fail(at, "ID3 extended header size", length, "is below 6");
      const std::uint8_t flag_bytes = body.U8("ID3 extended header flag bytes");
      const std::uint8_t extended_flags = body.U8("ID3 extended header flags");
      if (flag_bytes != 1) {
        ByteReader::Fail(at + 4, "ID3 extended header flag bytes", flag_bytes, "is not 1");
      }
      if ((extended_flags & 0x30) != 0) return std::nullopt;  // a CRC, or restrictions
      body.ReadBytes(length - 6, "ID3 extended header");
    }
  }

  const std::size_t id_size = tag.version == 2 ? 3 : 4;
  const std::size_t frame_header_size = tag.version == 2 ? 6 : 10;
  const FrameFlagBits& bits = tag.version == 4 ? kV24Flags : kV23Flags;
  tag.frames_end = tag.tag_end;
  while (!body.at_end()) {
    const auto begin = static_cast<std::size_t>(body.offset());
    Bytes id = {body.U8("ID3 frame identifier")};
    if (id[0] == 0) {  // the padding
      tag.frames_end = begin;
      break;
    }
    const Bytes rest = body.ReadBytes(id_size - 1, "ID3 frame identifier");
    id.insert(id.end(), rest.begin(), rest.end());
    if (!std::ranges::all_of(id, IsFrameIdCharacter)) {
      ByteReader::Fail(begin, "ID3 frame identifier is not one");
    }
    const std::uint32_t frame_size = tag.version == 2   ? BigEndian(body, 3, "ID3 frame size")
                                     : tag.version == 3 ? BigEndian(body, 4, "ID3 frame size")
                                                        : Syncsafe(body, "ID3 frame size");
    std::array<std::uint8_t, 2> frame_flags{};
    if (tag.version > 2) {
      frame_flags[0] = body.U8("ID3 frame status flags");
      frame_flags[1] = body.U8("ID3 frame format flags");
    }
    ByteReader data = body.Sub(frame_size, "ID3 frame", "ID3 frame");
    const Bytes title_id = tag.version == 2 ? Bytes{'T', 'T', '2'} : Bytes{'T', 'I', 'T', '2'};
    if (id != title_id) continue;

    const std::uint8_t unsafe = bits.compression | bits.encryption | bits.unsynchronisation;
    if ((frame_flags[0] & bits.read_only) != 0 || (frame_flags[1] & unsafe) != 0) {
      return std::nullopt;
    }
    TitleFrame frame;
    frame.begin = begin;
    frame.end = begin + frame_header_size + frame_size;
    if ((frame_flags[1] & bits.grouping) != 0) frame.group = data.U8("ID3 frame group");
    if ((frame_flags[1] & bits.length_indicator) != 0) Syncsafe(data, "ID3 frame data length");
    // What a rewrite keeps: the status flags, and the group.
    frame.flags = {frame_flags[0], static_cast<std::uint8_t>(frame_flags[1] & bits.grouping)};
    frame.text_begin = static_cast<std::size_t>(data.offset());
    tag.title_frames.push_back(frame);
  }
  if (tag.title_frames.empty()) return std::nullopt;
  return tag;
}

void AppendUnit(Bytes& out, char16_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

void AppendCodePoint(Bytes& out, char32_t code_point) {
  if (code_point >= 0x10000) {
    code_point -= 0x10000;
    AppendUnit(out, static_cast<char16_t>(0xD800 + (code_point >> 10)));
    AppendUnit(out, static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  } else {
    AppendUnit(out, static_cast<char16_t>(code_point));
  }
}

// How many bytes follow a UTF-8 sequence's lead byte; nothing for a byte
// that leads none.
std::optional<std::size_t> ContinuationBytes(std::uint8_t lead) {
  if (lead < 0x80) return 0;
  if (lead >= 0xC2 && lead < 0xE0) return 1;
  if (lead >= 0xE0 && lead < 0xF0) return 2;
  if (lead >= 0xF0 && lead < 0xF5) return 3;
  return std::nullopt;
}

// UTF-8 to UTF-16LE; a byte that starts no valid sequence becomes U+FFFD.
Bytes FromUtf8(std::span<const std::uint8_t> text) {
  static constexpr std::uint8_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};  // no overlong forms
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<std::size_t> extra = ContinuationBytes(text[i]);
    bool valid = extra && *extra < text.size() - i;
    char32_t code_point = valid ? text[i] & kLeadBits[*extra] : 0;
    for (std::size_t k = 1; valid && k <= *extra; ++k) {
      valid = (text[i + k] & 0xC0) == 0x80;
      code_point = code_point << 6 | (text[i + k] & 0x3F);
    }
    valid = valid && code_point >= kLeast[*extra] && code_point <= 0x10FFFF &&
            (code_point < 0xD800 || code_point > 0xDFFF);
    AppendCodePoint(out, valid ? code_point : U'\uFFFD');
    i += valid ? *extra + 1 : 1;
  }
  return out;
}

// UTF-16LE to UTF-8; a lone surrogate becomes U+FFFD.
Bytes ToUtf8(std::span<const std::uint8_t> title) {
  const auto unit = [&title](std::size_t i) {
    return static_cast<char32_t>(title[2 * i] | title[2 * i + 1] << 8);
  };
  Bytes out;
  const std::size_t units = title.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<std::uint8_t>(c));
    } else if (c < 0x800) {
      out.insert(out.end(), {static_cast<std::uint8_t>(0xC0 | c >> 6),
                             static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
    } else if (c < 0x10000) {
      out.insert(out.end(), {static_cast<std::uint8_t>(0xE0 | c >> 12),
                             static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)),
                             static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
    } else {
      out.insert(out.end(), {static_cast<std::uint8_t>(0xF0 | c >> 18),
                             static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F)),
                             static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)),
                             static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
    }
  }
  return out;
}

// Two-byte units up to the first null unit, swapped to little-endian where
// they are big-endian.
Bytes Utf16Text(std::span<const std::uint8_t> text, bool big_endian) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::uint8_t low = big_endian ? text[i + 1] : text[i];
    const std::uint8_t high = big_endian ? text[i] : text[i + 1];
    if ((low | high) == 0) break;
    out.insert(out.end(), {low, high});
  }
  return out;
}

}  // namespace

std::optional<EditableTag> ParseEditableTag(std::span<const std::uint8_t> value) {
  try {
    return Parse(value);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

Bytes TitleText(std::span<const std::uint8_t> value, const EditableTag& tag) {
  const TitleFrame& frame = tag.title_frames.front();
  if (frame.text_begin >= frame.end) return {};
  const std::uint8_t encoding = value[frame.text_begin];
  const auto text = value.subspan(frame.text_begin + 1, frame.end - frame.text_begin - 1);
  const auto up_to_null = [](std::span<const std::uint8_t> bytes) {
    return bytes.first(static_cast<std::size_t>(std::ranges::find(bytes, 0) - bytes.begin()));
  };
  switch (encoding) {
    case kLatin1: {
      Bytes out;
      for (const std::uint8_t c : up_to_null(text)) AppendUnit(out, c);
      return out;
    }
    case kUtf16WithBom:
      if (text.size() >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
        return Utf16Text(text.subspan(2), true);
      }
      if (text.size() >= 2 && text[0] == 0xFF && text[1] == 0xFE) return Utf16Text(text.subspan(2), false);
      return Utf16Text(text, false);
    case kUtf16Be:
      return Utf16Text(text, true);
    case kUtf8:
      return FromUtf8(up_to_null(text));
    default:
      return {};
  }
}

Bytes Retitled(std::span<const std::uint8_t> value, const EditableTag& tag,
               std::span<const std::uint8_t> title) {
  Bytes payload;
  if (tag.version == 4) {
    payload.push_back(kUtf8);
    const Bytes utf8 = ToUtf8(title);
    payload.insert(payload.end(), utf8.begin(), utf8.end());
  } else {
    payload.insert(payload.end(), {kUtf16WithBom, 0xFF, 0xFE});
    payload.insert(payload.end(), title.begin(), title.end());
  }

  Bytes out(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(tag.title_frames.front().begin));
  std::size_t copied = out.size();
  for (const TitleFrame& frame : tag.title_frames) {
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(copied),
               value.begin() + static_cast<std::ptrdiff_t>(frame.begin));
    const std::size_t header_at = out.size();
    const std::size_t id_size = tag.version == 2 ? 3 : 4;
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(frame.begin),
               value.begin() + static_cast<std::ptrdiff_t>(frame.begin + id_size));
    const auto data_size = static_cast<std::uint32_t>(payload.size() + (frame.group ? 1 : 0));
    out.resize(out.size() + (tag.version == 2 ? 3 : 4));
    if (tag.version == 4) {
      PutSyncsafe(out, header_at + id_size, data_size);
    } else {
      PutBigEndian(out, header_at + id_size, tag.version == 2 ? 3 : 4, data_size);
    }
    if (tag.version > 2) out.insert(out.end(), frame.flags.begin(), frame.flags.end());
    if (frame.group) out.push_back(*frame.group);
    out.insert(out.end(), payload.begin(), payload.end());
    copied = frame.end;
  }
  out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(copied),
             value.begin() + static_cast<std::ptrdiff_t>(tag.frames_end));

  // The zeros that open the padding take the change as far as they can; the
  // tag grows by the rest, or shrinks where it had no padding. What follows
  // those zeros inside the tag (a frame a writer left after its padding)
  // keeps its bytes, still behind one zero so that no reader takes it for a
  // frame.
  const auto padding = value.subspan(tag.frames_end, tag.tag_end - tag.frames_end);
  const auto zeros_end = std::ranges::find_if(padding, [](std::uint8_t b) { return b != 0; });
  const auto zeros = static_cast<std::size_t>(zeros_end - padding.begin());
  const std::size_t zeros_kept = zeros_end == padding.end() ? 0 : 1;
  const std::size_t frames_before = tag.frames_end;
  const std::size_t frames_now = out.size();
  std::size_t new_zeros = zeros_kept;
  if (zeros > 0 && frames_now + zeros_kept <= frames_before + zeros) {
    new_zeros = frames_before + zeros - frames_now;
  }
  out.resize(out.size() + new_zeros, 0);
  out.insert(out.end(), zeros_end, padding.end());
  PutSyncsafe(out, 6, static_cast<std::uint32_t>(out.size() - kTagHeaderSize));
  if (tag.padding_size_field) {
    PutBigEndian(out, *tag.padding_size_field, 4,
                 static_cast<std::uint32_t>(out.size() - frames_now));
  }
  if (tag.footer) {
    const std::size_t footer_at = out.size();
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(tag.tag_end),
               value.begin() + static_cast<std::ptrdiff_t>(tag.tag_end + kFooterSize));
    PutSyncsafe(out, footer_at + 6, static_cast<std::uint32_t>(footer_at - kTagHeaderSize));
  }
  const std::size_t after = tag.tag_end + (tag.footer ? kFooterSize : 0);
  out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(after), value.end());
  return out;
}

}  // namespace asf::id3
