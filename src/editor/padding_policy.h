// Which Padding absorbs a change of the header's size, in place or in a
// replacement: a layout is a value computed from the sizes of the header's
// objects and the places of the title's copies, the candidates are such
// values in their order, and only the one taken is applied to the model.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "header.h"
#include "walk.h"

namespace editor {

// The kernel copies a write into a file one page at a time and may stop
// between pages when the process is killed, but never inside one: a change
// confined to one aligned page is all or nothing.
inline constexpr std::uint64_t kAtomicWriteSize = 4096;

// Whether the bytes from `begin` up to `end` lie in one such page.
bool WithinOnePage(std::uint64_t begin, std::uint64_t end);

// Padding a header that has to grow gets in reserve beyond what it needs.
inline constexpr std::uint64_t kReservePadding = 4096;

// The sizes of a header's objects: the Header's children, and the Header
// Extension's, each in file order; and the counts and sizes stored with
// them, which a file may have wrong (a render writes them true).
struct ObjectSizes {
  std::vector<std::uint64_t> header;
  std::vector<std::uint64_t> extension;
  std::uint64_t object_count = 0;         // Number of Header Objects
  std::uint64_t extension_data_size = 0;  // Header Extension Data Size
  friend bool operator==(const ObjectSizes&, const ObjectSizes&) = default;
};
// As a render of `header` stores them.
ObjectSizes SizesOf(const asf::Header& header);

// One object of a layout, and what the policy needs to know of it.
struct Placed {
  enum class Kind { kOther, kPadding, kFileProperties, kContentDescription, kHeaderExtension };
  Kind kind = Kind::kOther;
  // Its index in its list of the header laid out; none for a new Padding.
  std::optional<std::size_t> object;
  // Its index in its list as the file holds it; none for an object added
  // since, or where the lists no longer match.
  std::optional<std::size_t> read_as;
  // Its whole size. A Header Extension's follows from its children
  // (kHeaderExtensionPrefixSize and theirs), whatever this says.
  std::uint64_t size = 0;
  bool holds_title = false;
  // How much it grows when each copy of the title it holds takes a title of
  // kLongestTitleUnits (TitleCopies).
  std::uint64_t title_room = 0;
  // Within the bytes a Digital Signature covers.
  bool signed_over = false;
  // A Padding whose body is all zero bytes, as a new one is: moved, it
  // changes only where its prefix was and is.
  bool zeroed = false;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// Where each object of a header goes: the Header's children and the Header
// Extension's, each in file order.
struct Layout {
  std::vector<Placed> header;
  std::vector<Placed> extension;
  std::uint64_t size() const;  // of the whole Header object
  friend bool operator==(const Layout&, const Layout&) = default;
};

// The header as it is. `read` (the sizes of the objects as the file holds
// them) tells which objects were there when it was read.
Layout LayoutOf(const asf::Header& header, const ObjectSizes& read);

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
//   2. each object whose size differs from `read` keeping the objects
//      after it where they were: the next Padding in its list takes the
//      difference (the layout for edits puts one right after each title);
//   3. one Padding object resized, or removed, each in file order;
//   4. a new Padding right after the Content Description;
//   5. laid out for edits.
std::vector<Layout> CandidateLayouts(const Layout& current, const ObjectSizes& read,
                                     const EditLayout& edits, std::uint64_t size);

// Whether every change of the title to at most kLongestTitleUnits can be made
// in place within one page: each object that holds the title is followed by
// a Padding with room for the longest such title, and from the first of
// them to the last one's padding everything lies in one page.
bool TitleEditsStayInOnePage(const Layout& layout);

// The bytes of the header as read, `read` being its objects' sizes, that
// writing `layout` over it in place changes at most: the objects that hold
// the title and every object that moves, resizes, comes or goes, with the
// sizes and counts that change, and File Properties' File Size where
// `file_size_changes`. Empty where nothing changes.
asf::ByteRange ChangedBytes(const Layout& layout, const ObjectSizes& read, bool file_size_changes);

// Makes `header`, whose layout `layout` was computed from, take it.
void ApplyLayout(asf::Header& header, const Layout& layout);

}  // namespace editor
