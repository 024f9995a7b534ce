// An ID3v2 tag stored whole inside the ASF header, as some jukebox programs
// of the WMA era kept it: an Extended Content Description descriptor named
// "ID3" whose byte-array value is the tag. ffmpeg reads that tag, and its
// title frame wins over the Content Description, so a retitle rewrites it.
//
// Versions 2.2 (TT2), 2.3 and 2.4 (TIT2). Only the title frames change: every
// other frame, the extended header, the bytes after the padding's first zeros
// and any bytes after the tag keep their bytes; the tag's padding takes the
// change in size where it has any.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "header.h"

namespace asf::id3 {

// A title frame: its place in the tag, and what a rewrite of it keeps.
struct TitleFrame {
  std::size_t begin = 0;  // the frame header's first byte
  std::size_t end = 0;    // past the frame's last byte
  std::size_t text_begin = 0;   // the text encoding byte
  std::array<std::uint8_t, 2> flags{};  // v2.3/v2.4 only: status kept, format as rewritten
  std::optional<std::uint8_t> group;    // the grouping identity byte, kept
};

// A tag that can be rewritten safely, as parsed once.
struct EditableTag {
  std::uint8_t version = 0;          // 2, 3 or 4
  std::size_t frames_end = 0;        // where the padding starts
  std::size_t tag_end = 0;           // 10 + the tag's size: past the padding
  bool footer = false;               // v2.4: a 10-byte footer follows tag_end
  std::optional<std::size_t> padding_size_field;  // v2.3 extended header
  std::vector<TitleFrame> title_frames;           // in tag order, at least one
};

// The tag at the start of `value` when it can be retitled safely: it parses
// (header, syncsafe sizes, frames that fit, a footer where flagged), its
// header holds no unsynchronisation, compression, unknown flag, CRC or
// restrictions, and it has a title frame, none of which is compressed,
// encrypted, unsynchronised or read-only. Nothing otherwise: such a tag is
// kept byte for byte.
std::optional<EditableTag> ParseEditableTag(std::span<const std::uint8_t> value);

// The text of the tag's first title frame, as UTF-16LE without a null: up to
// its first null character, in whichever of the four encodings it declares.
Bytes TitleText(std::span<const std::uint8_t> value, const EditableTag& tag);

// The most bytes a rewritten title frame's text (after its encoding byte)
// takes for a title of `units` UTF-16 units.
std::size_t LongestText(const EditableTag& tag, std::size_t units);

// `value` with every title frame holding `title` (UTF-16LE, no null): as
// UTF-16 with a byte-order mark in v2.2 and v2.3, as UTF-8 in v2.4. The
// zeros that open the padding grow or shrink by the change where the tag
// has any; the tag grows where they are too few.
Bytes Retitled(std::span<const std::uint8_t> value, const EditableTag& tag,
               std::span<const std::uint8_t> title);

}  // namespace asf::id3
