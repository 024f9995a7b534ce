/*
 * Builds ID3v2 tags byte by byte for tests and reads them back. BuildTag writes an optional
 * extended header, then the frames with size fields of the width each version uses, applies
 * unsynchronisation when asked, appends padding and trailing bytes, and puts in front a 10-byte
 * header carrying a syncsafe size. An optional footer repeats that header with the identifier 3DI.
 * ReadFrames and PaddingOf walk a finished tag through FramesBegin and GetBe, while TextData,
 * PatternFrame and TitleTag supply frame contents.
 */
#include "id3_builder.h"

#include <stdexcept>

#include "asf_builder.h"

namespace asftest::id3 {
namespace {

// Most significant byte first.
void PutBe(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutSyncsafe(Bytes& out, std::uint64_t value) {
  // Seven bits per byte with the top bit clear, so values up to 2^28 - 1 fit; 200 becomes 00 00 01
  // 48.
  if (value >= (1u << 28)) throw std::invalid_argument("too large for a syncsafe integer");
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (7 * i) & 0x7F));
}

std::uint64_t GetBe(const Bytes& bytes, std::size_t at, int width, bool syncsafe) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) throw std::invalid_argument("cut short");
  std::uint64_t value = 0;
  // In syncsafe mode each byte adds 7 bits, which undoes PutSyncsafe.
  for (int i = 0; i < width; ++i) value = value << (syncsafe ? 7 : 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// Where the frames start: after the header and any extended header, whose
// size leaves itself out in v2.3 and counts itself in v2.4.
std::size_t FramesBegin(const Bytes& tag) {
  // Flag bit 0x40 marks an extended header, whose size is at offset 10. A v2.3 size of 6 puts the
  // frames at 20, a v2.4 size of 6 at 16.
  if ((tag[5] & 0x40) == 0) return 10;
  return tag[3] == 3 ? 10 + 4 + GetBe(tag, 10, 4, false) : 10 + GetBe(tag, 10, 4, true);
}

}  // namespace

Bytes TextData(std::uint8_t encoding, std::u16string_view text) {
  Bytes data{encoding};
  // Byte by byte: GCC 12's release warnings take a two-byte insert into a
  // one-byte vector for a read past it.
  if (encoding == 1) {
    // Encoding 1 starts with FF FE and writes units low byte first; encoding 2 writes them high
    // byte first with no mark; encoding 0 keeps only each unit's low byte.
    data.push_back(0xFF);
    data.push_back(0xFE);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    switch (encoding) {
      case 0:
        data.push_back(static_cast<std::uint8_t>(unit));
        break;
      case 1:
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
        break;
      case 2:
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        break;
      default: {
        char32_t c = unit;
        // A high surrogate followed by another unit is combined with it into one code point;
        // otherwise a unit is encoded alone, e.g. U+00E9 as C3 A9.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size()) {
          c = 0x10000 + ((unit - 0xD800u) << 10) + (text[++i] - 0xDC00u);
        }
        if (c < 0x80) {
          data.push_back(static_cast<std::uint8_t>(c));
        } else if (c < 0x800) {
          data.insert(data.end(), {static_cast<std::uint8_t>(0xC0 | c >> 6), static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
        } else if (c < 0x10000) {
          data.insert(data.end(), {static_cast<std::uint8_t>(0xE0 | c >> 12),
                                   static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)),
                                   static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
        } else {
          data.insert(data.end(), {static_cast<std::uint8_t>(0xF0 | c >> 18),
                                   static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F)),
                                   static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)),
                                   static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
        }
      }
    }
  }
  return data;
}

Frame PatternFrame(std::string id, std::size_t size) {
  Frame frame{std::move(id), {}, {}};
  // Picture-like bytes, 0xFF followed by 0xE0 and up included, so that
  // unsynchronisation has something to change.
  for (std::size_t i = 0; i < size; ++i) {
    frame.data.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 0xFF : (i * 37 + 0xE0) & 0xFF));
  }
  return frame;
}

Bytes BuildTag(const Tag& tag) {
  Bytes body;
  if (tag.extended_header && tag.version == 3) {
    // v2.3 extended header: size 6, two zero flag bytes, then the padding size, which counts
    // after_padding too.
    PutBe(body, 6, 4);  // the size after this field
    PutBe(body, 0, 2);
    PutBe(body, tag.padding + tag.after_padding.size(), 4);
  } else if (tag.extended_header) {
    // The whole size, one flag byte, then each set flag's data: for the
    // update flag (0x40) a length of 0.
    PutSyncsafe(body, tag.update_flag ? 7 : 6);
    body.push_back(1);
    body.push_back(tag.update_flag ? 0x40 : 0x00);
    if (tag.update_flag) body.push_back(0);
  }
  for (const Frame& frame : tag.frames) {
    body.insert(body.end(), frame.id.begin(), frame.id.end());
    // v2.2 has 3-byte sizes, v2.3 plain 32-bit and v2.4 syncsafe ones; the id is written as given,
    // whatever its length.
    if (tag.version == 2) {
      PutBe(body, frame.data.size(), 3);
    } else if (tag.version == 3) {
      PutBe(body, frame.data.size(), 4);
    } else {
      PutSyncsafe(body, frame.data.size());
    }
    // v2.2 frames carry no flag bytes.
    if (tag.version > 2) body.insert(body.end(), frame.flags.begin(), frame.flags.end());
    body.insert(body.end(), frame.data.begin(), frame.data.end());
  }
  std::uint8_t flags = tag.flags;
  if (tag.unsynchronise) {
    Bytes unsynchronised;
    for (std::size_t i = 0; i < body.size(); ++i) {
      unsynchronised.push_back(body[i]);
      // A zero goes after each FF that is followed by E0 or more, by 00, or by the end of the
      // body; padding added later is left as it is.
      if (body[i] == 0xFF && (i + 1 == body.size() || body[i + 1] >= 0xE0 || body[i + 1] == 0)) {
        unsynchronised.push_back(0);
      }
    }
    body = std::move(unsynchronised);
    flags |= 0x80;
  }
  // Bits of tag.flags are kept; 0x80, 0x40 and 0x10 are added for unsynchronisation, extended
  // header and footer.
  if (tag.extended_header) flags |= 0x40;
  if (tag.footer) flags |= 0x10;
  body.resize(body.size() + tag.padding, 0);
  body.insert(body.end(), tag.after_padding.begin(), tag.after_padding.end());

  Bytes header{'I', 'D', '3', tag.version, 0, flags};
  // The size covers the body, padding and after_padding but not the header or footer.
  PutSyncsafe(header, body.size());
  Bytes out = header;
  out.insert(out.end(), body.begin(), body.end());
  if (tag.footer) {
    // The footer copies the header, size included, with the identifier changed.
    header[0] = '3';
    header[1] = 'D';
    header[2] = 'I';
    out.insert(out.end(), header.begin(), header.end());
  }
  return out;
}

asf::ContentDescriptor Id3Descriptor(const Bytes& tag) {
  // Type 1, with the tag's bytes as the value.
  return {Utf16(u"ID3"), 1, tag};
}

std::vector<ReadFrame> ReadFrames(const Bytes& tag) {
  if (tag.size() < 10) throw std::invalid_argument("no tag header");
  const int version = tag[3];
  // end is where the declared size ends the tag; a footer past it is not read.
  const std::size_t end = 10 + GetBe(tag, 6, 4, true);
  std::size_t at = FramesBegin(tag);
  const std::size_t id_size = version == 2 ? 3 : 4;
  const std::size_t header_size = version == 2 ? 6 : 10;
  std::vector<ReadFrame> frames;
  // A zero byte where an id would start is taken as the start of padding.
  while (at < end && tag[at] != 0) {
    const std::size_t size = version == 2 ? GetBe(tag, at + 3, 3, false)
                                          : GetBe(tag, at + 4, 4, version == 4);
    if (at + header_size + size > end) throw std::invalid_argument("a frame runs past the tag");
    // whole holds the frame header and the data, so its size is header_size plus the data size.
    frames.push_back({std::string(tag.begin() + static_cast<std::ptrdiff_t>(at),
                                  tag.begin() + static_cast<std::ptrdiff_t>(at + id_size)),
                      Bytes(tag.begin() + static_cast<std::ptrdiff_t>(at),
                            tag.begin() + static_cast<std::ptrdiff_t>(at + header_size + size))});
    at += header_size + size;
  }
  return frames;
}

std::size_t PaddingOf(const Bytes& tag) {
  std::size_t frames_end = FramesBegin(tag);
  for (const ReadFrame& frame : ReadFrames(tag)) frames_end += frame.whole.size();
  // With a declared size of 100 and frames starting at 10 and taking 60 bytes, the padding is 10 +
  // 100 - 70 = 40.
  return 10 + GetBe(tag, 6, 4, true) - frames_end;
}

Tag TitleTag(std::uint8_t version, Bytes title_data, std::size_t padding) {
  const bool v22 = version == 2;
  // An Artist frame in encoding 0 comes first, then the title data as given; v2.2 uses
  // three-letter ids.
  return {version,
          {{v22 ? "TP1" : "TPE1", TextData(0, u"Artist"), {}},
           {v22 ? "TT2" : "TIT2", std::move(title_data), {}}},
          padding};
}

}  // namespace asftest::id3
