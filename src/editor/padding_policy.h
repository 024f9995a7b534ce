// Which Padding absorbs a change of the header's size, in place or in a
// replacement: the candidate layouts in the order they are preferred, and
// the layout a replacement leaves so that later title changes are made in
// place.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "layout.h"

namespace editor {

// The kernel copies a write into a file one page at a time and may stop
// between pages when the process is killed, but never inside one: a change
// confined to one aligned page is all or nothing.
inline constexpr std::uint64_t kAtomicWriteSize = 4096;

// Whether the bytes from `begin` up to `end` lie in one such page.
bool WithinOnePage(std::uint64_t begin, std::uint64_t end);

// Padding a header that has to grow gets in reserve beyond what it needs.
inline constexpr std::uint64_t kReservePadding = 4096;

// The layout for edits with no bytes to spare: the objects and their order
// stay; every Padding is taken out (except those a Digital Signature
// covers) and one put right after each object that holds the title, with
// its title_room, one before the first of them where that keeps
// all of them and their paddings within one page. Spare bytes go to the
// padding after the last.
struct EditLayout {
  Layout tight;
  std::optional<std::size_t> reserve;  // index in tight.header or extension
  bool reserve_in_extension = false;
};
EditLayout LayOutForEdits(const Layout& current);

// The layout for edits at exactly `size` bytes; none when `size` is too small.
std::optional<Layout> Spread(const EditLayout& edits, std::uint64_t size);

// The layouts of exactly `size` bytes, in the order they are preferred:
//   1. as it is;
//   2. each object whose size differs from as `read` keeping the objects
//      after it where they were: the next Padding in its list takes the
//      difference (the layout for edits puts one right after each title);
//   3. one Padding object resized, or removed, each in file order;
//   4. a new Padding right after the Content Description;
//   5. laid out for edits.
std::vector<Layout> CandidateLayouts(const Layout& current, const PlacesAsRead& read,
                                     const EditLayout& edits, std::uint64_t size);

// Whether every change of the title to at most kLongestTitleUnits can be made
// in place within one page: each object that holds the title is followed by
// a Padding with room for the longest such title, and from the first of
// them to the last one's padding everything lies in one page.
bool TitleEditsStayInOnePage(const Layout& layout);

}  // namespace editor
