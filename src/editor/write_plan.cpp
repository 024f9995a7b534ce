#include "write_plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "padding_policy.h"

namespace editor {
namespace {

// Whether `after`, of the size of `before`, differs from it only within
// `range`.
bool DiffersOnlyWithin(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                       asf::ByteRange range) {
  const auto begin = static_cast<std::ptrdiff_t>(range.begin);
  const auto end = static_cast<std::ptrdiff_t>(range.end);
  return before.size() == after.size() &&
         std::equal(before.begin(), before.begin() + begin, after.begin()) &&
         std::equal(before.begin() + end, before.end(), after.begin() + end);
}

// The old size where the laid-out header fits it; else the old size grown by
// whole blocks to hold it and the reserve. A header never shrinks, so the
// media keeps its offset within a block.
std::uint64_t ReplacementSize(std::uint64_t needed, std::uint64_t old_size, std::uint64_t block) {
  if (needed <= old_size) return old_size;
  const std::uint64_t growth = needed + kReservePadding - old_size;
  return old_size + (growth + block - 1) / block * block;
}

std::span<const std::uint8_t> Range(std::span<const std::uint8_t> bytes, asf::ByteRange range) {
  return bytes.subspan(static_cast<std::size_t>(range.begin),
                       static_cast<std::size_t>(range.end - range.begin));
}

// The bytes of the header as read, whose objects lay at `read`, that
// writing `layout` over it in place changes at most: the objects that hold
// the title and every object that moves, resizes, comes or goes, with the
// sizes and counts that change, and File Properties' File Size where
// `file_size_changes`. Empty where nothing changes.
asf::ByteRange ChangedBytes(const Layout& layout, const PlacesAsRead& read,
                            bool file_size_changes) {
  std::optional<asf::ByteRange> changed;
  const auto add = [&](std::uint64_t begin, std::uint64_t end) {
    if (!changed) {
      changed = asf::ByteRange{begin, end};
    } else {
      changed->begin = std::min(changed->begin, begin);
      changed->end = std::max(changed->end, end);
    }
  };

  if (layout.header.size() != read.object_count) {
    add(asf::kObjectCountOffset, asf::kObjectCountEnd);
  }
  std::vector<bool> kept_header(read.header.size());
  std::vector<bool> kept_extension(read.extension.size());
  ForEachPlaced(layout, [&](const Placed& placed, const asf::ObjectPosition& where) {
    const std::uint64_t size = layout.SizeOf(placed);
    const std::uint64_t end = where.offset + size;
    const auto& read_list = where.in_extension ? read.extension : read.header;
    if (!placed.read_index || *placed.read_index >= read_list.size()) {
      add(where.offset, end);
      return;
    }
    (where.in_extension ? kept_extension : kept_header)[*placed.read_index] = true;
    const asf::ByteRange was = read_list[*placed.read_index];
    const bool resized = was.end - was.begin != size;
    if (was.begin != where.offset && placed.zeroed) {
      // Its zeros land on its own zeros, or on objects that moved too.
      add(was.begin, was.begin + asf::kObjectPrefixSize);
      add(where.offset, where.offset + asf::kObjectPrefixSize);
    } else if (was.begin != where.offset) {
      add(std::min(was.begin, where.offset), std::max(was.end, end));
    } else if (placed.kind == Placed::Kind::kHeaderExtension) {
      // Its size and data size; its children count for themselves.
      const std::uint64_t data_size = size - asf::kHeaderExtensionPrefixSize;
      if (resized || data_size != read.extension_data_size) {
        add(where.offset + asf::kObjectSizeOffset, where.offset + asf::kHeaderExtensionPrefixSize);
      }
    } else if (placed.kind == Placed::Kind::kPadding) {
      // What its body grows over belongs to objects that moved.
      if (resized) {
        add(where.offset + asf::kObjectSizeOffset, where.offset + asf::kObjectPrefixSize);
      }
    } else if (resized || placed.holds_title) {
      add(where.offset + asf::kObjectSizeOffset, std::max(was.end, end));
    }
    if (placed.kind == Placed::Kind::kFileProperties && file_size_changes) {
      add(where.offset + asf::kFileSizeOffset, where.offset + asf::kFileSizeEnd);
    }
  });
  // The objects taken out.
  for (std::size_t i = 0; i < kept_header.size(); ++i) {
    if (!kept_header[i]) add(read.header[i].begin, read.header[i].end);
  }
  for (std::size_t i = 0; i < kept_extension.size(); ++i) {
    if (!kept_extension[i]) add(read.extension[i].begin, read.extension[i].end);
  }
  return changed.value_or(asf::ByteRange{});
}

// The way a header that does not fit in place reaches the file: a file with
// other names is split off them, rewritten keeping them, or not written, as
// asked.
WritePlan::Way ReplacementWay(HardLinksOf hard_links) {
  if (hard_links.count <= 1) return WritePlan::Way::kReplace;
  switch (hard_links.rule) {
    case runtime::HardLinks::kSplit:
      return WritePlan::Way::kSplit;
    case runtime::HardLinks::kKeep:
      return WritePlan::Way::kKeepLinks;
    case runtime::HardLinks::kRefuse:
      break;
  }
  return WritePlan::Way::kRefuse;
}

}  // namespace

HeaderAsRead DescribeAsRead(const asf::Header& header) {
  HeaderAsRead read{PlacesOf(header), asf::SignedRange(header)};
  if (const auto* properties = asf::FirstChild<asf::FileProperties>(header)) {
    read.stored_file_size = properties->file_size();
    read.broadcast = properties->broadcast();
  }
  return read;
}

WritePlan PlanWrite(asf::Header edited, const HeaderAsRead& read,
                    std::span<const std::uint8_t> header_on_disk, std::uint64_t bytes_after_header,
                    std::uint64_t block_size, HardLinksOf hard_links) {
  const std::uint64_t old_size = header_on_disk.size();
  const bool file_size_changes =
      !read.broadcast &&
      (bytes_after_header > std::numeric_limits<std::uint64_t>::max() - old_size ||
       read.stored_file_size != old_size + bytes_after_header);
  const Layout current = LayoutOf(edited);
  const EditLayout edits = LayOutForEdits(current);

  WritePlan plan;
  std::optional<Layout> chosen;
  std::optional<asf::ByteRange> planned;  // the bytes an in-place write changes
  // Split off, a file's other names keep its old bytes: this name gets a
  // new file whatever fits in place.
  const bool split = ReplacementWay(hard_links) == WritePlan::Way::kSplit;
  const std::vector<Layout> in_place_layouts =
      split ? std::vector<Layout>() : CandidateLayouts(current, read.places, edits, old_size);
  for (const Layout& layout : in_place_layouts) {
    const asf::ByteRange changed = ChangedBytes(layout, read.places, file_size_changes);
    if (WithinOnePage(changed.begin, changed.end)) {
      chosen = layout;
      planned = changed;
      break;
    }
  }
  if (!chosen) {
    plan.way = ReplacementWay(hard_links);
    const std::uint64_t size = ReplacementSize(edits.tight.size(), old_size, block_size);
    const std::vector<Layout> candidates = CandidateLayouts(current, read.places, edits, size);
    // A layout that keeps every later title change in one page where one
    // can; where the objects between the title's copies are too large for a
    // page, the layout for edits all the same.
    const auto kept = std::ranges::find_if(candidates, TitleEditsStayInOnePage);
    chosen = kept != candidates.end() ? *kept : Spread(edits, size);
    if (!chosen) throw std::logic_error("no layout fits the rewritten header");
  }
  if (chosen->size() > asf::kMaxHeaderSize) {
    throw asf::TooLargeError("the header would outgrow the format's limit");
  }

  ApplyLayout(edited, *chosen);
  if (planned) {
    // In place only the page written is rendered; every other byte the
    // render makes is held to the header as read, and the page's own bytes
    // change only where planned.
    const std::uint64_t page = planned->begin / kAtomicWriteSize * kAtomicWriteSize;
    plan.changed_page = {page, std::min(page + kAtomicWriteSize, old_size)};
    std::optional<asf::Bytes> rendered =
        asf::RenderWindow(edited, bytes_after_header, header_on_disk, plan.changed_page);
    const asf::ByteRange planned_in_page = {planned->begin - page,
                                            std::min(planned->end, old_size) - page};
    if (!rendered ||
        !DiffersOnlyWithin(Range(header_on_disk, plan.changed_page), *rendered, planned_in_page)) {
      throw std::logic_error("the header changes bytes its layout leaves alone");
    }
    plan.bytes = std::move(*rendered);
  } else {
    plan.bytes = asf::RenderHeader(edited, bytes_after_header);
    if (plan.bytes.size() != chosen->size()) {
      throw std::logic_error("the header renders to another size than its layout");
    }
  }

  if (read.signed_range) {
    // A replacement's header is the one rendered; in place, the one read
    // with the page over it.
    const asf::Bytes in_place = planned ? HeaderWritten(plan, header_on_disk) : asf::Bytes();
    const std::span<const std::uint8_t> written = planned ? in_place : plan.bytes;
    const auto signed_after = asf::SignedRange(edited);
    plan.breaks_signature =
        !signed_after || !std::ranges::equal(Range(header_on_disk, *read.signed_range),
                                             Range(written, *signed_after));
  }
  return plan;
}

asf::Bytes HeaderWritten(const WritePlan& plan, std::span<const std::uint8_t> header_on_disk) {
  if (plan.way != WritePlan::Way::kInPlace) return plan.bytes;
  asf::Bytes header(header_on_disk.begin(), header_on_disk.end());
  std::ranges::copy(plan.bytes,
                    header.begin() + static_cast<std::ptrdiff_t>(plan.changed_page.begin));
  return header;
}

}  // namespace editor
