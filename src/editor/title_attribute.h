// The file-level "Title" attribute over the places real files keep it: the
// Content Description (every Windows-made file), and, as other writers add,
// an Extended Content Description descriptor named "title" in any case, and
// Metadata or Metadata Library records named "Title" for the whole file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "header.h"

namespace editor {

// The title as UTF-16LE bytes ending with exactly one null code unit: the
// Content Description's, or, where that is absent or empty, the first other
// copy that holds text. A header with no title reads as the empty string.
asf::Bytes ReadTitle(const asf::Header& header);

// Stores `value` (UTF-16LE, a null code unit added where it has none) in the
// Content Description, created where the header has none, and in every other
// string copy, so that every reader shows it. kRefused, changing nothing,
// when the value is not whole UTF-16 units or does not fit the Content
// Description's 16-bit length.
enum class TitleWrite { kRefused, kUnchanged, kChanged };
TitleWrite WriteTitle(asf::Header& header, std::span<const std::uint8_t> value);

// The stored sizes of the title copies `object` holds, in order: the title
// field of a Content Description, the title descriptors or records of the
// others; none for an object that holds no title.
std::vector<std::size_t> TitleCopySizes(const asf::Object& object);

}  // namespace editor
