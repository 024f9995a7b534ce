#include "write_plan.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <variant>
#include <vector>

namespace editor {
namespace {

std::uint64_t UsableBlockSize(std::uint64_t block_size) {
  constexpr std::uint64_t kFallback = 4096;
  const bool sensible =
      block_size >= 512 && block_size <= 64 * 1024 && std::has_single_bit(block_size);
  return sensible ? block_size : kFallback;
}

bool ChangesWithinOnePage(std::span<const std::uint8_t> before,
                          std::span<const std::uint8_t> after) {
  const auto first = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
  if (first.first == before.end()) return true;
  const auto last = std::mismatch(before.rbegin(), before.rend(), after.rbegin(), after.rend());
  const auto first_changed = static_cast<std::uint64_t>(first.first - before.begin());
  const auto last_changed = static_cast<std::uint64_t>(before.rend() - last.first - 1);
  return first_changed / kAtomicWriteSize == last_changed / kAtomicWriteSize;
}

// The Padding objects of a header, in file order, the Header Extension's
// included.
template <typename Header>
auto Paddings(Header& header) {
  std::vector<decltype(std::get_if<asf::Padding>(&header.children.front().body))> paddings;
  for (auto& object : header.children) {
    if (auto* padding = std::get_if<asf::Padding>(&object.body)) paddings.push_back(padding);
    if (auto* extension = std::get_if<asf::HeaderExtension>(&object.body)) {
      for (auto& child : extension->children) {
        if (auto* padding = std::get_if<asf::Padding>(&child.body)) paddings.push_back(padding);
      }
    }
  }
  return paddings;
}

// Real files hold one to three Padding objects; a header of thousands is
// not worth a copy of itself per padding.
constexpr std::size_t kMaxPaddingsTried = 8;

// Offers ways to make the edited header take exactly `size` bytes to
// `accept`, until it takes one: as it is, one Padding object resized (each
// in turn, since which one absorbs the change decides how far the change
// spreads), or whatever FitHeader finds. Returns whether one was taken.
template <typename Accept>
bool OfferFittings(const asf::Header& edited, std::uint64_t size, Accept accept) {
  const std::uint64_t edited_size = asf::RenderedSize(edited);
  if (edited_size == size && accept(asf::Header(edited))) return true;
  const std::size_t count = std::min(Paddings(edited).size(), kMaxPaddingsTried);
  for (std::size_t i = 0; i < count; ++i) {
    asf::Header candidate = edited;
    asf::Bytes& body = Paddings(candidate)[i]->body;
    if (body.size() + size < edited_size) continue;  // would be smaller than 24 bytes
    body.resize(static_cast<std::size_t>(body.size() + size - edited_size));
    if (accept(std::move(candidate))) return true;
  }
  asf::Header fitted = edited;
  return asf::FitHeader(fitted, size) && accept(std::move(fitted));
}

}  // namespace

WritePlan PlanWrite(const asf::Header& original, const asf::Header& edited,
                    std::span<const std::uint8_t> header_on_disk,
                    std::uint64_t bytes_after_header, std::uint64_t block_size) {
  WritePlan plan{WritePlan::Way::kNothing, edited, {}};
  if (edited == original) return plan;

  const std::uint64_t old_header_size = header_on_disk.size();
  const bool in_place = OfferFittings(edited, old_header_size, [&](asf::Header fitted) {
    asf::Bytes bytes = asf::RenderHeader(fitted, bytes_after_header);
    if (!ChangesWithinOnePage(header_on_disk, bytes)) return false;
    plan = {WritePlan::Way::kInPlace, std::move(fitted), std::move(bytes)};
    return true;
  });
  if (in_place) return plan;

  const std::uint64_t block = UsableBlockSize(block_size);
  const std::uint64_t needed = asf::RenderedSize(edited) + kReservePadding;
  const std::uint64_t blocks =
      needed > old_header_size ? (needed - old_header_size + block - 1) / block : 1;
  // Growth of at least kReservePadding (more than a Padding object's 24
  // bytes) can always be padded.
  if (!asf::FitHeader(plan.header, old_header_size + blocks * block)) {
    throw std::logic_error("no padding fits the rewritten header");
  }
  plan.bytes = asf::RenderHeader(plan.header, bytes_after_header);
  plan.way = WritePlan::Way::kReplace;
  return plan;
}

}  // namespace editor
