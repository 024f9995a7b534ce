// Test support: ID3v2 tags built byte by byte (apart from the library's
// parser), to be stored as an Extended Content Description descriptor named
// "ID3", as some jukebox programs of the WMA era kept them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "header.h"

namespace asftest::id3 {

using asf::Bytes;

struct Frame {
  std::string id;                       // "TT2" in v2.2, "TIT2" in v2.3 and v2.4
  Bytes data;                           // after the frame header, as stored
  std::array<std::uint8_t, 2> flags{};  // status and format flags (v2.3, v2.4)
};

// The text frame data: the encoding byte, then `text` in that encoding
// (0 Latin-1, 1 UTF-16LE with a byte-order mark, 2 UTF-16BE, 3 UTF-8), with
// no terminating null.
Bytes TextData(std::uint8_t encoding, std::u16string_view text);

// A frame of `size` patterned bytes, such as a picture.
Frame PatternFrame(std::string id, std::size_t size);

struct Tag {
  std::uint8_t version = 3;  // 2, 3 or 4
  std::vector<Frame> frames;
  std::size_t padding = 0;
  // Bytes after the padding's zeros, inside the tag, as some writers leave
  // a frame there; counted in the padding size of a v2.3 extended header.
  Bytes after_padding{};
  std::uint8_t flags = 0;          // as written; see the options below
  bool unsynchronise = false;      // apply unsynchronisation and set its flag
  bool footer = false;             // v2.4: a footer repeating the header
  // v2.3: 6-byte extended header, padding size filled in; v2.4: 6-byte
  // extended header with no flag set, or 7 bytes with the update flag.
  bool extended_header = false;
  bool update_flag = false;
};

Bytes BuildTag(const Tag& tag);

// A tag of `version` with an artist frame and a title frame holding
// `title_data`, and `padding` bytes of padding.
Tag TitleTag(std::uint8_t version, Bytes title_data, std::size_t padding = 0);

// The descriptor that holds it.
asf::ContentDescriptor Id3Descriptor(const Bytes& tag);

// The frames of a tag this builder made without unsynchronisation, walked by
// their sizes; the frame headers' sizes as stored. Throws
// std::invalid_argument where the bytes do not hold.
struct ReadFrame {
  std::string id;
  Bytes whole;  // header and data
};
std::vector<ReadFrame> ReadFrames(const Bytes& tag);
// The padding after the frames, up to the size the header states.
std::size_t PaddingOf(const Bytes& tag);

}  // namespace asftest::id3
