#include "write_plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <variant>
#include <vector>

#include "byte_reader.h"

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

// Header Extension Data Size, from the Header Extension's start.
constexpr std::uint64_t kExtensionDataSizeOffset = asf::kHeaderExtensionPrefixSize - 4;

}  // namespace

HeaderAsRead DescribeAsRead(const asf::Header& header,
                            std::span<const std::uint8_t> header_on_disk) {
  HeaderAsRead read{SizesOf(header), asf::SignedRange(header)};
  // The count and the size that a render writes true, as the file has them.
  const auto stored_u32 = [&](std::uint64_t offset, const char* field) {
    asf::ByteReader reader(header_on_disk, 0, "header");
    reader.Sub(offset, "the bytes before it", "header");
    return reader.U32(field);
  };
  read.sizes.object_count = stored_u32(asf::kObjectCountOffset, "Number of Header Objects");
  asf::ForEachObject(header, [&](const asf::Object& object, const asf::ObjectPosition& position) {
    if (std::holds_alternative<asf::HeaderExtension>(object.body)) {
      read.sizes.extension_data_size =
          stored_u32(position.offset + kExtensionDataSizeOffset, "Header Extension Data Size");
    }
  });
  if (const auto* properties = asf::FirstChild<asf::FileProperties>(header)) {
    read.stored_file_size = properties->file_size();
    read.broadcast = properties->broadcast();
  }
  return read;
}

WritePlan PlanWrite(asf::Header edited, const HeaderAsRead& read,
                    std::span<const std::uint8_t> header_on_disk,
                    std::uint64_t bytes_after_header, std::uint64_t block_size) {
  const std::uint64_t old_size = header_on_disk.size();
  const bool file_size_changes =
      !read.broadcast &&
      (bytes_after_header > std::numeric_limits<std::uint64_t>::max() - old_size ||
       read.stored_file_size != old_size + bytes_after_header);
  const Layout current = LayoutOf(edited, read.sizes);
  const EditLayout edits = LayOutForEdits(current);

  WritePlan plan;
  std::optional<Layout> chosen;
  std::optional<asf::ByteRange> planned;  // the bytes an in-place write changes
  for (const Layout& layout : CandidateLayouts(current, read.sizes, edits, old_size)) {
    const asf::ByteRange changed = ChangedBytes(layout, read.sizes, file_size_changes);
    if (WithinOnePage(changed.begin, changed.end)) {
      chosen = layout;
      planned = changed;
      break;
    }
  }
  if (!chosen) {
    plan.way = WritePlan::Way::kReplace;
    const std::uint64_t size = ReplacementSize(edits.tight.size(), old_size, block_size);
    const std::vector<Layout> candidates = CandidateLayouts(current, read.sizes, edits, size);
    // A layout that keeps every later title change in one page where one
    // can; where the objects between the title's copies are too large for a
    // page, the layout for edits all the same.
    const auto kept = std::ranges::find_if(candidates, TitleEditsStayInOnePage);
    chosen = kept != candidates.end() ? *kept : Spread(edits, size);
    if (!chosen) throw std::logic_error("no layout fits the rewritten header");
  }
  if (chosen->size() > asf::kMaxHeaderSize) {
    throw std::length_error("the header would outgrow the format's limit");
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
  if (plan.way == WritePlan::Way::kReplace) return plan.bytes;
  asf::Bytes header(header_on_disk.begin(), header_on_disk.end());
  std::ranges::copy(plan.bytes, header.begin() + static_cast<std::ptrdiff_t>(plan.changed_page.begin));
  return header;
}

}  // namespace editor
