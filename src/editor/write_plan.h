// How an edited header reaches the file: the one place that decides between
// leaving the file alone, writing the header in place, and replacing the file.
#pragma once

#include <cstdint>
#include <span>

#include "header.h"

namespace editor {

// Padding a rewritten header keeps in reserve, so that later edits of the
// file are made in place.
inline constexpr std::uint64_t kReservePadding = 4096;

// The kernel copies a write into a file one page at a time and may stop
// between pages when the process is killed, but never inside one: a change
// confined to one aligned page is all or nothing.
inline constexpr std::uint64_t kAtomicWriteSize = 4096;

struct WritePlan {
  enum class Way { kNothing, kInPlace, kReplace };
  Way way = Way::kNothing;
  asf::Header header;  // what to write, its padding set to the final size
  asf::Bytes bytes;    // the header rendered for a file of its new size
};

// Nothing when the edit changed nothing. In place when padding lets the new
// header take exactly the old one's bytes and every byte that changes lies in
// one aligned page, so a kill cannot leave a header half old, half new. Else
// a new file whose header grew by a whole number of file system blocks, so
// the media keeps its offset within a block and a copy-on-write file system
// can share its extents.
WritePlan PlanWrite(const asf::Header& original, const asf::Header& edited,
                    std::span<const std::uint8_t> header_on_disk,
                    std::uint64_t bytes_after_header, std::uint64_t block_size);

}  // namespace editor
