// How an edited header reaches the file: the one place that decides between
// leaving the file alone, writing the header in place, and replacing the file.
#pragma once

#include <cstdint>

#include "header.h"

namespace editor {

// Padding a rewritten header keeps in reserve, so that later edits of the
// file are made in place.
inline constexpr std::uint64_t kReservePadding = 4096;

struct WritePlan {
  enum class Way { kNothing, kInPlace, kReplace };
  Way way = Way::kNothing;
  asf::Header header;  // what to write, its padding set to the final size
};

// Nothing when the edit changed nothing; in place when padding lets the new
// header take exactly the old one's bytes; else a new file whose header grew
// by a whole number of file system blocks, so the media keeps its offset
// within a block and a copy-on-write file system can share its extents.
WritePlan PlanWrite(const asf::Header& original, const asf::Header& edited,
                    std::uint64_t old_header_size, std::uint64_t block_size);

}  // namespace editor
