#include "write_plan.h"

#include <bit>
#include <stdexcept>

namespace editor {
namespace {

std::uint64_t UsableBlockSize(std::uint64_t block_size) {
  constexpr std::uint64_t kFallback = 4096;
  const bool sensible = block_size >= 512 && block_size <= 64 * 1024 && std::has_single_bit(block_size);
  return sensible ? block_size : kFallback;
}

}  // namespace

WritePlan PlanWrite(const asf::Header& original, const asf::Header& edited,
                    std::uint64_t old_header_size, std::uint64_t block_size) {
  WritePlan plan{WritePlan::Way::kNothing, edited};
  if (edited == original) return plan;

  if (asf::FitHeader(plan.header, old_header_size)) {
    plan.way = WritePlan::Way::kInPlace;
    return plan;
  }

  const std::uint64_t block = UsableBlockSize(block_size);
  const std::uint64_t needed = asf::RenderedSize(edited) + kReservePadding;
  const std::uint64_t blocks = needed > old_header_size
                                   ? (needed - old_header_size + block - 1) / block
                                   : 1;
  // Growth of at least kReservePadding (more than a Padding object's 24
  // bytes) can always be padded.
  if (!asf::FitHeader(plan.header, old_header_size + blocks * block)) {
    throw std::logic_error("no padding fits the rewritten header");
  }
  plan.way = WritePlan::Way::kReplace;
  return plan;
}

}  // namespace editor
