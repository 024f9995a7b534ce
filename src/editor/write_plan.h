// How an edited header reaches the file: the one place that decides between
// writing the header in place and replacing the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "header.h"
#include "layout.h"

namespace editor {

// What a plan needs to know of the header as the file holds it, kept when
// the file is read so that no second model of it is.
struct HeaderAsRead {
  PlacesAsRead places;
  std::optional<asf::ByteRange> signed_range;
  std::uint64_t stored_file_size = 0;  // File Properties' File Size
  bool broadcast = false;              // File Size is not valid
};
// `header` as parsed.
HeaderAsRead DescribeAsRead(const asf::Header& header);

struct WritePlan {
  enum class Way { kInPlace, kReplace };
  Way way = Way::kInPlace;
  // What to write, rendered for a file of its new size: the whole header for
  // a replacement; in place, the bytes of `changed_page`.
  asf::Bytes bytes;
  // In place, the aligned page (or the part of it the header holds) where
  // every changed byte lies: all that needs writing.
  asf::ByteRange changed_page;
  // The header as read is signed, and the new one changes what is signed.
  bool breaks_signature = false;
};

// Whether the header may be written where the file holds it: not where the
// file's other names must keep its old bytes (its hard links, split off).
enum class InPlace { kAllowed, kRefused };

// In place, where allowed, when padding lets the new header take exactly
// the old one's bytes and every byte that changes lies in one aligned page,
// so a kill cannot leave a header half old, half new. Else a new file whose header is
// laid out so that later title changes are made in place (LayOutForEdits):
// at the old size where that fits, else grown by what it needs and
// kReservePadding, rounded up to whole file system blocks, so the media
// keeps its offset within a block and a copy-on-write file system can share
// its extents. `block_size` is a power of two (MediaFile::block_size).
// `edited` is the header after a change, `header_on_disk` the bytes it was
// read from. Throws asf::TooLargeError for a header larger than
// asf::kMaxHeaderSize.
WritePlan PlanWrite(asf::Header edited, const HeaderAsRead& read,
                    std::span<const std::uint8_t> header_on_disk, std::uint64_t bytes_after_header,
                    std::uint64_t block_size, InPlace in_place_rule = InPlace::kAllowed);

// The header the file holds once `plan` is carried out over
// `header_on_disk`.
asf::Bytes HeaderWritten(const WritePlan& plan, std::span<const std::uint8_t> header_on_disk);

}  // namespace editor
