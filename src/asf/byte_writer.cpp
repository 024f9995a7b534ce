/*
 * Raw is the single output path; Put encodes a field and calls it. With a window, only the part of
 * each write inside the window is appended, and the parts before and after it go to Compare.
 * position_ counts every byte, kept or not, so it stays the file offset.
 */
#include "byte_writer.h"

#include <algorithm>

namespace asf {

void ByteWriter::Raw(std::span<const std::uint8_t> bytes) {
  const std::uint64_t begin = position_;
  const std::uint64_t end = begin + bytes.size();
  position_ = end;
  if (!window_) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return;
  }
  const auto written = [&](std::uint64_t from, std::uint64_t to) {
    return bytes.subspan(static_cast<std::size_t>(from - begin),
                         static_cast<std::size_t>(to - from));
  };
  // The clamps intersect the write with the window: a write over 10..20 with window 15..30 keeps
  // 15..20, compares 10..15, and hands Compare an empty 20..20, which it skips.
  const std::uint64_t kept_begin = std::clamp(window_->begin, begin, end);
  const std::uint64_t kept_end = std::clamp(window_->end, kept_begin, end);
  const auto kept = written(kept_begin, kept_end);
  out_.insert(out_.end(), kept.begin(), kept.end());
  Compare(written(begin, kept_begin), begin);
  Compare(written(kept_end, end), kept_end);
}

void ByteWriter::Compare(std::span<const std::uint8_t> written, std::uint64_t at) {
  if (written.empty() || !matches_as_read_) return;
  // Written so that no addition can overflow. Once false, matches_as_read_ stays false.
  if (at > as_read_.size() || written.size() > as_read_.size() - at) {
    matches_as_read_ = false;
    return;
  }
  const auto stored = as_read_.subspan(static_cast<std::size_t>(at), written.size());
  // An opaque object is a view of the bytes read: at its own place, it is
  // those bytes.
  matches_as_read_ = written.data() == stored.data() || std::ranges::equal(written, stored);
}

}  // namespace asf
