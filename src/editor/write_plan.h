// How an edited header reaches the file: the one place that decides between
// writing the header in place, replacing the file, splitting a file with
// several hard links, rewriting it keeping them, and refusing. The store
// carries the choice out (media_file.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "header.h"
#include "layout.h"
#include "store_settings.h"
#include "write_way.h"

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
  using Way = WriteWay;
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

// The file's hard links when it was read, and what a change that needs a
// new file does with a file that has several.
struct HardLinksOf {
  std::uint64_t count = 1;
  runtime::HardLinks rule = runtime::HardLinks::kRefuse;
};

// In place, where allowed, when padding lets the new header take exactly
// the old one's bytes and every byte that changes lies in one aligned page,
// so a kill cannot leave a header half old, half new; never for a file with
// several hard links split off, whose other names keep its old bytes. Else
// a new file (for a file with several hard links: split, rewritten keeping
// them, or refused, as `hard_links` says) whose header is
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
                    std::uint64_t block_size, HardLinksOf hard_links = {});

// The header the file holds once `plan` is carried out over
// `header_on_disk`.
asf::Bytes HeaderWritten(const WritePlan& plan, std::span<const std::uint8_t> header_on_disk);

}  // namespace editor
