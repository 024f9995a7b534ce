// Which Padding absorbs a change of the header's size, in place or in a
// replacement: one ordered list of candidate layouts, tried in turn, and the
// layout a replacement leaves so that later title changes are made in place.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "header.h"

namespace editor {

// The kernel copies a write into a file one page at a time and may stop
// between pages when the process is killed, but never inside one: a change
// confined to one aligned page is all or nothing.
inline constexpr std::uint64_t kAtomicWriteSize = 4096;

// Whether the bytes from `begin` up to `end` lie in one such page.
bool WithinOnePage(std::uint64_t begin, std::uint64_t end);

// Padding a header that has to grow gets in reserve beyond what it needs.
inline constexpr std::uint64_t kReservePadding = 4096;

// Room kept after each copy of the title for a title of 255 UTF-16 units and
// its terminating null, so that every such title change is made in place.
inline constexpr std::uint64_t kTitleRoom = 2 * (255 + 1);

// The sizes of a header's objects: the Header's children, and the Header
// Extension's, each in file order.
struct ObjectSizes {
  std::vector<std::uint64_t> header;
  std::vector<std::uint64_t> extension;
};
ObjectSizes SizesOf(const asf::Header& header);

using AcceptLayout = std::function<bool(const asf::Header&)>;

// Makes `header` render to exactly `size` bytes with the first of these
// candidate layouts that `accept` takes:
//   1. as it is;
//   2. each object whose size differs from `original` keeping the objects
//      after it where they were: the next Padding in its list takes the
//      difference (the layout for edits puts one right after each title);
//   3. one Padding object resized, or removed, each in file order;
//   4. a new Padding right after the Content Description;
//   5. laid out for edits (LayOutForEdits).
// Returns whether one was taken; if none was, the header is as it was.
bool FitPadding(asf::Header& header, const ObjectSizes& original, std::uint64_t size,
                const AcceptLayout& accept);

// Lays the header out for edits at exactly `size` bytes: the objects and
// their order stay; every Padding is taken out (except those a Digital
// Signature covers) and one put right after each object that holds the
// title, with kTitleRoom for each copy, one before the first of them where
// that keeps all of them and their paddings within one page, and whatever
// `size` leaves goes to the padding after the last. Returns false, leaving
// the header as it was, when `size` is too small for that.
bool LayOutForEdits(asf::Header& header, std::uint64_t size);

// The smallest size LayOutForEdits takes. The header ends as it was.
std::uint64_t LaidOutSize(asf::Header& header);

// Whether every change of the title to at most kTitleRoom bytes can be made
// in place within one page: each object that holds the title is followed by
// a Padding with room for the longest such title, and from the first of
// them to the last one's padding everything lies in one page.
bool TitleEditsStayInOnePage(const asf::Header& header);

}  // namespace editor
