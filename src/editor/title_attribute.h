// The file-level "Title" attribute over the places real files keep it: the
// Content Description (every Windows-made file), and, as other writers add,
// an Extended Content Description descriptor named "title" in any case,
// Metadata or Metadata Library records named "Title" in any case, and the
// title frame of an ID3v2 tag kept whole in a descriptor named "ID3".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "header.h"

namespace editor {

// The title as UTF-16LE bytes ending with exactly one null code unit: the
// first that holds text of, in turn, the Content Descriptions, the other
// file-level string copies in file order (a record of stream 0), and the
// title frames of the ID3 tags that can be rewritten. A header with no
// title reads as the empty string.
asf::Bytes ReadTitle(const asf::Header& header);

// Stores `value` (UTF-16LE, a null code unit added where it has none) in the
// Content Description, created where the header has none, in every other
// string copy whatever its stream and language, and in the title frames of
// every ID3 tag that can be rewritten safely (its text up to the first null),
// so that every reader shows it. A tag that cannot be, or would outgrow its
// descriptor's 16-bit length, keeps its bytes. Says whether a byte of the
// header changed; kRefused, changing nothing, when the value is not whole
// UTF-16 units or does not fit the Content Description's 16-bit length.
enum class TitleWrite { kRefused, kUnchanged, kChanged };
TitleWrite WriteTitle(asf::Header& header, std::span<const std::uint8_t> value);

// The longest title kept room for, so that every change to a title up to
// that long is made in place.
inline constexpr std::size_t kLongestTitleUnits = 255;

// A copy of the title: the bytes it takes as stored, and the bytes it takes
// holding a title of kLongestTitleUnits.
struct TitleCopy {
  std::size_t size = 0;
  std::size_t longest = 0;
};

// The title copies `object` holds, in order: the title field of a Content
// Description, the title descriptors or records of the others, then each ID3
// title frame's text after its encoding byte (the tag's padding added to the
// first); none for an object that holds no title.
std::vector<TitleCopy> TitleCopies(const asf::Object& object);

}  // namespace editor
