#include "write_plan.h"

#include <algorithm>
#include <stdexcept>

#include "walk.h"

namespace editor {
namespace {

bool ChangesWithinOnePage(std::span<const std::uint8_t> before,
                          std::span<const std::uint8_t> after) {
  const auto first = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
  if (first.first == before.end()) return true;
  const auto last = std::mismatch(before.rbegin(), before.rend(), after.rbegin(), after.rend());
  const auto first_changed = static_cast<std::uint64_t>(first.first - before.begin());
  const auto last_changed = static_cast<std::uint64_t>(before.rend() - last.first - 1);
  return WithinOnePage(first_changed, last_changed + 1);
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

}  // namespace

WritePlan PlanWrite(asf::Header original, asf::Header edited,
                    std::span<const std::uint8_t> header_on_disk,
                    std::uint64_t bytes_after_header, std::uint64_t block_size) {
  WritePlan plan;
  if (edited == original) return plan;
  const ObjectSizes original_sizes = SizesOf(original);
  const auto signed_before = asf::SignedRange(original);
  original = {};

  const std::uint64_t old_size = header_on_disk.size();
  const bool in_place =
      FitPadding(edited, original_sizes, old_size, [&](const asf::Header& fitted) {
        asf::Bytes bytes = asf::RenderHeader(fitted, bytes_after_header);
        if (!ChangesWithinOnePage(header_on_disk, bytes)) return false;
        plan.bytes = std::move(bytes);
        return true;
      });
  if (in_place) {
    plan.way = WritePlan::Way::kInPlace;
  } else {
    const std::uint64_t size =
        ReplacementSize(LaidOutSize(edited), old_size, block_size);
    // A layout that keeps every later title change in one page where one
    // can; where the objects between the title's copies are too large for a
    // page, the layout for edits all the same.
    if (!FitPadding(edited, original_sizes, size, TitleEditsStayInOnePage) &&
        !LayOutForEdits(edited, size)) {
      throw std::logic_error("no layout fits the rewritten header");
    }
    plan.bytes = asf::RenderHeader(edited, bytes_after_header);
    plan.way = WritePlan::Way::kReplace;
  }

  if (signed_before) {
    const auto signed_after = asf::SignedRange(edited);
    plan.breaks_signature =
        !signed_after || !std::ranges::equal(Range(header_on_disk, *signed_before),
                                             Range(plan.bytes, *signed_after));
  }
  return plan;
}

}  // namespace editor
