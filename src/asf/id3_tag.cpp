#include "id3_tag.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "byte_reader.h"
#include "byte_writer.h"
#include "text.h"

namespace asf::id3 {
namespace {

// The tag header, and the footer that repeats it: "ID3" ("3DI"), version,
// revision, flags, then the size of what follows the header up to the
// footer, syncsafe.
constexpr std::size_t kTagHeaderSize = 10;
constexpr std::size_t kFooterSize = 10;
constexpr std::size_t kTagSizeOffset = 6;

// Tag header flags: unsynchronisation (every version), then compression
// (2.2) or an extended header (2.3, 2.4).
constexpr std::uint8_t kUnsynchronisation = 0x80;
constexpr std::uint8_t kV22Compression = 0x40;
constexpr std::uint8_t kExtendedHeader = 0x40;
constexpr std::uint8_t kFooter = 0x10;

// The 2.3 extended header: its size (of what follows the field: 6, or 10
// with a CRC), flags, the padding's size, and the CRC.
constexpr std::uint32_t kV23ExtendedSize = 6;
constexpr std::size_t kV23ExtendedFlagsSize = 2;
constexpr std::uint32_t kV23ExtendedCrc = 0x8000;
// The 2.4 extended header: its whole size, the number of flag bytes (1),
// the flags, then the data each flag announces.
constexpr std::uint32_t kV24ExtendedFixedSize = 6;
constexpr std::uint8_t kV24ExtendedCrc = 0x20;
constexpr std::uint8_t kV24ExtendedRestrictions = 0x10;

// Frame format flags (the second flag byte) and status flags (the first).
struct FrameFlagBits {
  std::uint8_t read_only, grouping, compression, encryption, unsynchronisation, length_indicator;
};

// How a version lays out its tag header and its frames.
struct FrameFormat {
  std::uint8_t version;
  std::uint8_t known_tag_flags;
  std::uint8_t unsafe_tag_flags;  // a rewrite would have to undo or redo them
  std::size_t id_size;            // of a frame identifier
  std::size_t size_width;         // of a frame's size field
  bool syncsafe_size;             // whether that size is syncsafe
  std::size_t flags_size;         // of the frame flags after the size
  std::string_view title_id;      // the title frame's identifier
  FrameFlagBits flag_bits;
  std::size_t header_size() const { return id_size + size_width + flags_size; }
};
constexpr FrameFormat kV22{.version = 2,
                           .known_tag_flags = 0xC0,
                           .unsafe_tag_flags = kUnsynchronisation | kV22Compression,
                           .id_size = 3,
                           .size_width = 3,
                           .syncsafe_size = false,
                           .flags_size = 0,
                           .title_id = "TT2",
                           .flag_bits = {}};
constexpr FrameFormat kV23{.version = 3,
                           .known_tag_flags = 0xE0,
                           .unsafe_tag_flags = kUnsynchronisation,
                           .id_size = 4,
                           .size_width = 4,
                           .syncsafe_size = false,
                           .flags_size = 2,
                           .title_id = "TIT2",
                           .flag_bits = {0x20, 0x20, 0x80, 0x40, 0x00, 0x00}};
constexpr FrameFormat kV24{.version = 4,
                           .known_tag_flags = 0xF0,
                           .unsafe_tag_flags = kUnsynchronisation,
                           .id_size = 4,
                           .size_width = 4,
                           .syncsafe_size = true,
                           .flags_size = 2,
                           .title_id = "TIT2",
                           .flag_bits = {0x10, 0x40, 0x08, 0x04, 0x02, 0x01}};

const FrameFormat* FormatOf(std::uint8_t version) {
  for (const FrameFormat* format : {&kV22, &kV23, &kV24}) {
    if (format->version == version) return format;
  }
  return nullptr;
}

// Text encodings a text frame declares in its first byte.
constexpr std::uint8_t kLatin1 = 0, kUtf16WithBom = 1, kUtf16Be = 2, kUtf8 = 3;

// A syncsafe integer holds seven bits a byte, the high bit of each clear.
constexpr std::uint32_t kNotSyncsafe = 0x80808080u;
constexpr std::uint32_t kSyncsafeLimit = 1u << 28;

std::uint32_t BigEndian(ByteReader& reader, std::size_t width, const FieldName& field) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | reader.U8(field);
  return value;
}

// None where a byte has its high bit set.
std::optional<std::uint32_t> Syncsafe(ByteReader& reader, const FieldName& field) {
  const std::uint32_t raw = BigEndian(reader, 4, field);
  if ((raw & kNotSyncsafe) != 0) return std::nullopt;
  return (raw & 0x7F) | (raw >> 1 & 0x3F80) | (raw >> 2 & 0x1FC000) | (raw >> 3 & 0xFE00000);
}

// `value` spread to seven bits a byte, as a big-endian DWORD.
std::uint32_t ToSyncsafe(std::size_t value, const char* field) {
  if (value >= kSyncsafeLimit) {
    throw TooLargeError(std::string(field) + " of " + std::to_string(value) +
                        " does not fit its 28-bit field");
  }
  const auto v = static_cast<std::uint32_t>(value);
  return (v & 0x7F) | (v & 0x3F80) << 1 | (v & 0x1FC000) << 2 | (v & 0xFE00000) << 3;
}

bool IsFrameIdCharacter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The tag header's fields, where they are those of a tag this code reads:
// "ID3", a version it knows, none but the flags it handles, a syncsafe size.
struct TagHeader {
  const FrameFormat* format;
  std::uint8_t revision;
  std::uint8_t flags;
  std::uint32_t size;
};

std::optional<TagHeader> ReadTagHeader(ByteReader& reader) {
  if (reader.ReadBytes(3, "ID3 tag identifier") != Bytes{'I', 'D', '3'}) return std::nullopt;
  const std::uint8_t version = reader.U8("ID3 tag version");
  const std::uint8_t revision = reader.U8("ID3 tag revision");
  const std::uint8_t flags = reader.U8("ID3 tag flags");
  const std::optional<std::uint32_t> size = Syncsafe(reader, "ID3 tag size");
  const FrameFormat* format = FormatOf(version);
  if (format == nullptr || !size) return std::nullopt;
  if ((flags & ~format->known_tag_flags) != 0 || (flags & format->unsafe_tag_flags) != 0) {
    return std::nullopt;
  }
  return TagHeader{format, revision, flags, *size};
}

// Whether the 2.4 footer repeats the header.
bool FooterRepeats(ByteReader& footer, const TagHeader& header) {
  return footer.ReadBytes(3, "ID3 tag footer identifier") == Bytes{'3', 'D', 'I'} &&
         footer.U8("ID3 tag footer version") == header.format->version &&
         footer.U8("ID3 tag footer revision") == header.revision &&
         footer.U8("ID3 tag footer flags") == header.flags &&
         Syncsafe(footer, "ID3 tag footer size") == header.size;
}

// Reads the extended header at the start of `body`; false where it is
// malformed, or holds a CRC or restrictions that a rewrite would break.
bool ReadExtendedHeader(ByteReader& body, const FrameFormat& format, EditableTag& tag) {
  if (&format == &kV23) {
    const std::uint32_t size = BigEndian(body, 4, "ID3 extended header size");
    const std::uint32_t flags = BigEndian(body, 2, "ID3 extended header flags");
    if (size != kV23ExtendedSize || (flags & kV23ExtendedCrc) != 0) return false;
    tag.padding_size_field = static_cast<std::size_t>(body.offset());
    body.ReadBytes(size - kV23ExtendedFlagsSize, "ID3 extended header");
    return true;
  }
  const std::optional<std::uint32_t> size = Syncsafe(body, "ID3 extended header size");
  const std::uint8_t flag_bytes = body.U8("ID3 extended header flag bytes");
  const std::uint8_t flags = body.U8("ID3 extended header flags");
  if (!size || *size < kV24ExtendedFixedSize || flag_bytes != 1) return false;
  if ((flags & (kV24ExtendedCrc | kV24ExtendedRestrictions)) != 0) return false;
  body.ReadBytes(*size - kV24ExtendedFixedSize, "ID3 extended header");
  return true;
}

// Reads the frames up to the padding, noting the title frames; false where
// a frame is malformed or a title frame cannot be rewritten.
bool ReadFrames(ByteReader& body, const FrameFormat& format, EditableTag& tag) {
  const FrameFlagBits& bits = format.flag_bits;
  tag.frames_end = tag.tag_end;
  while (!body.at_end()) {
    const auto begin = static_cast<std::size_t>(body.offset());
    Bytes id = {body.U8("ID3 frame identifier")};
    if (id[0] == 0) {  // the padding
      tag.frames_end = begin;
      break;
    }
    const Bytes rest = body.ReadBytes(format.id_size - 1, "ID3 frame identifier");
    id.insert(id.end(), rest.begin(), rest.end());
    if (!std::ranges::all_of(id, IsFrameIdCharacter)) return false;
    const std::optional<std::uint32_t> frame_size =
        format.syncsafe_size ? Syncsafe(body, "ID3 frame size")
                             : BigEndian(body, format.size_width, "ID3 frame size");
    if (!frame_size) return false;
    std::array<std::uint8_t, 2> frame_flags{};
    if (format.flags_size != 0) {
      frame_flags[0] = body.U8("ID3 frame status flags");
      frame_flags[1] = body.U8("ID3 frame format flags");
    }
    ByteReader data = body.Sub(*frame_size, "ID3 frame", "ID3 frame");
    if (!std::ranges::equal(id, format.title_id)) continue;

    const std::uint8_t unsafe = bits.compression | bits.encryption | bits.unsynchronisation;
    if ((frame_flags[0] & bits.read_only) != 0 || (frame_flags[1] & unsafe) != 0) return false;
    TitleFrame frame;
    frame.begin = begin;
    frame.end = begin + format.header_size() + *frame_size;
    if ((frame_flags[1] & bits.grouping) != 0) frame.group = data.U8("ID3 frame group");
    if ((frame_flags[1] & bits.length_indicator) != 0 && !Syncsafe(data, "ID3 frame data length")) {
      return false;
    }
    // What a rewrite keeps: the status flags, and the group.
    frame.flags = {frame_flags[0], static_cast<std::uint8_t>(frame_flags[1] & bits.grouping)};
    frame.text_begin = static_cast<std::size_t>(data.offset());
    tag.title_frames.push_back(frame);
  }
  return !tag.title_frames.empty();
}

// Nothing where the tag cannot be rewritten safely, malformed or not: it is
// kept byte for byte either way. The reader throws FormatError where a field
// runs past the value.
std::optional<EditableTag> Parse(std::span<const std::uint8_t> value) {
  ByteReader reader(value, 0, "ID3 tag");
  const std::optional<TagHeader> header = ReadTagHeader(reader);
  if (!header) return std::nullopt;
  const FrameFormat& format = *header->format;
  EditableTag tag;
  tag.version = format.version;
  tag.footer = &format == &kV24 && (header->flags & kFooter) != 0;
  tag.tag_end = kTagHeaderSize + header->size;

  ByteReader body = reader.Sub(header->size, "ID3 tag frames", "ID3 tag");
  if (tag.footer) {
    ByteReader footer = reader.Sub(kFooterSize, "ID3 tag footer", "ID3 tag footer");
    if (!FooterRepeats(footer, *header)) return std::nullopt;
  }
  if (&format != &kV22 && (header->flags & kExtendedHeader) != 0 &&
      !ReadExtendedHeader(body, format, tag)) {
    return std::nullopt;
  }
  if (!ReadFrames(body, format, tag)) return std::nullopt;
  return tag;
}

// Two-byte units up to the first null unit, as UTF-16LE.
Bytes Utf16Text(std::span<const std::uint8_t> data, bool big_endian) {
  Bytes little_endian(data.begin(), data.end());
  if (big_endian) {
    for (std::size_t i = 0; i + 1 < little_endian.size(); i += 2) {
      std::swap(little_endian[i], little_endian[i + 1]);
    }
  }
  return text::ToUtf16Le(text::Utf16LeText(little_endian));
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
  const auto data = value.subspan(frame.text_begin + 1, frame.end - frame.text_begin - 1);
  const auto up_to_null = [](std::span<const std::uint8_t> bytes) {
    return bytes.first(static_cast<std::size_t>(std::ranges::find(bytes, 0) - bytes.begin()));
  };
  switch (encoding) {
    case kLatin1: {
      const auto latin1 = up_to_null(data);
      return text::ToUtf16Le(text::Utf16(latin1.begin(), latin1.end()));
    }
    case kUtf16WithBom:
      if (data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        return Utf16Text(data.subspan(2), true);
      }
      if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        return Utf16Text(data.subspan(2), false);
      }
      return Utf16Text(data, false);
    case kUtf16Be:
      return Utf16Text(data, true);
    case kUtf8:
      return text::ToUtf16Le(text::DecodeUtf8Lossy(up_to_null(data)));
    default:
      return {};
  }
}

std::size_t LongestText(const EditableTag& tag, std::size_t units) {
  // UTF-8 in 2.4, up to 3 bytes a unit (4 for a surrogate pair); else UTF-16
  // after a byte-order mark.
  return tag.version == kV24.version ? 3 * units : 2 + 2 * units;
}

Bytes Retitled(std::span<const std::uint8_t> value, const EditableTag& tag,
               std::span<const std::uint8_t> title) {
  const FrameFormat& format = *FormatOf(tag.version);
  Bytes payload;
  if (&format == &kV24) {
    payload.push_back(kUtf8);
    const std::string utf8 = text::EncodeUtf8Lossy(text::Utf16LeText(title));
    payload.insert(payload.end(), utf8.begin(), utf8.end());
  } else {
    payload.insert(payload.end(), {kUtf16WithBom, 0xFF, 0xFE});
    payload.insert(payload.end(), title.begin(), title.end());
  }
  const auto data_size = [&](const TitleFrame& frame) {
    return payload.size() + (frame.group ? 1 : 0);
  };
  // Where the frames end once rewritten.
  std::size_t frames_now = tag.frames_end;
  for (const TitleFrame& frame : tag.title_frames) {
    frames_now += format.header_size() + data_size(frame);
    frames_now -= frame.end - frame.begin;
  }

  // The zeros that open the padding take the change as far as they can; the
  // tag grows by the rest, or shrinks where it had no padding. What follows
  // those zeros inside the tag (a frame a writer left after its padding)
  // keeps its bytes, still behind one zero so that no reader takes it for a
  // frame.
  const auto padding = value.subspan(tag.frames_end, tag.tag_end - tag.frames_end);
  const auto zeros_end = std::ranges::find_if(padding, [](std::uint8_t b) { return b != 0; });
  const auto zeros = static_cast<std::size_t>(zeros_end - padding.begin());
  const std::span<const std::uint8_t> kept(zeros_end, padding.end());
  std::size_t new_zeros = kept.empty() ? 0 : 1;
  if (zeros > 0 && frames_now + new_zeros <= tag.frames_end + zeros) {
    new_zeros = tag.frames_end + zeros - frames_now;
  }
  const std::size_t tag_end = frames_now + new_zeros + kept.size();
  const std::uint32_t tag_size = ToSyncsafe(tag_end - kTagHeaderSize, "ID3 tag size");

  Bytes out;
  out.reserve(value.size() - tag.tag_end + tag_end);
  ByteWriter w(out);
  std::size_t copied = 0;
  const auto copy_up_to = [&](std::size_t end) {
    w.Raw(value.subspan(copied, end - copied));
    copied = end;
  };
  copy_up_to(kTagSizeOffset);
  w.BigEndian(tag_size, 4, "ID3 tag size");
  copied += 4;
  if (tag.padding_size_field) {
    copy_up_to(*tag.padding_size_field);
    w.BigEndian(tag_end - frames_now, 4, "ID3 padding size");
    copied += 4;
  }
  for (const TitleFrame& frame : tag.title_frames) {
    copy_up_to(frame.begin + format.id_size);
    if (format.syncsafe_size) {
      w.BigEndian(ToSyncsafe(data_size(frame), "ID3 frame size"), 4, "ID3 frame size");
    } else {
      w.BigEndian(data_size(frame), format.size_width, "ID3 frame size");
    }
    w.Raw(std::span(frame.flags).first(format.flags_size));
    if (frame.group) w.Raw(std::span(&*frame.group, 1));
    w.Raw(payload);
    copied = frame.end;
  }
  copy_up_to(tag.frames_end);
  w.Raw(Bytes(new_zeros, 0));
  w.Raw(kept);
  copied = tag.tag_end;
  if (tag.footer) {
    copy_up_to(tag.tag_end + kTagSizeOffset);
    w.BigEndian(tag_size, 4, "ID3 tag footer size");
    copied = tag.tag_end + kFooterSize;
  }
  copy_up_to(value.size());
  return out;
}

}  // namespace asf::id3
