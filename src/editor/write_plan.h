// How an edited header reaches the file: the one place that decides between
// leaving the file alone, writing the header in place, and replacing the file.
#pragma once

#include <cstdint>
#include <span>

#include "header.h"
#include "padding_policy.h"

namespace editor {

struct WritePlan {
  enum class Way { kNothing, kInPlace, kReplace };
  Way way = Way::kNothing;
  asf::Bytes bytes;  // the header to write, rendered for a file of its new size
  // The header as read is signed, and the new one changes what is signed.
  bool breaks_signature = false;
};

// Nothing when the edit changed nothing. In place when padding lets the new
// header take exactly the old one's bytes and every byte that changes lies in
// one aligned page, so a kill cannot leave a header half old, half new. Else
// a new file whose header is laid out so that later title changes are made
// in place (LayOutForEdits): at the old size where that fits, else grown by
// what it needs and kReservePadding, rounded up to whole file system blocks,
// so the media keeps its offset within a block and a copy-on-write file
// system can share its extents. `block_size` is a power of two
// (MediaFile::block_size).
//
// Both models are taken by value and freed as soon as they are no longer
// needed: a header may hold megabytes of cover art.
WritePlan PlanWrite(asf::Header original, asf::Header edited,
                    std::span<const std::uint8_t> header_on_disk,
                    std::uint64_t bytes_after_header, std::uint64_t block_size);

}  // namespace editor
