// A layout: where each object of a header goes, as a value computed from
// the sizes of the header's objects and the places of the title's copies, so
// that many can be weighed and only the one taken is applied to the model.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "header.h"
#include "walk.h"

namespace editor {

// One object of a layout, and what the policy needs to know of it.
struct Placed {
  enum class Kind { kOther, kPadding, kFileProperties, kContentDescription, kHeaderExtension };
  Kind kind = Kind::kOther;
  // Its index in its list of the header laid out; none for a new Padding.
  std::optional<std::size_t> object;
  // The index it was read at (asf::Object::read_index); none for an object
  // an edit or a layout added.
  std::optional<std::size_t> read_index;
  // Its whole size. A Header Extension's follows from its children
  // (asf::kHeaderExtensionPrefixSize and theirs), whatever this says.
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
  std::uint64_t SizeOf(const Placed& placed) const;
  std::vector<Placed>& ListOf(bool in_extension) { return in_extension ? extension : header; }
  const std::vector<Placed>& ListOf(bool in_extension) const {
    return in_extension ? extension : header;
  }
  friend bool operator==(const Layout&, const Layout&) = default;
};

// The header, as edited, as it is.
Layout LayoutOf(const asf::Header& header);

// Calls visit(placed, position) for every object of the layout in file
// order, placed where a render of it would put it (asf::ForEachLaidOut).
template <typename Visit>
void ForEachPlaced(const Layout& layout, Visit visit) {
  const auto extension_of = [&layout](const Placed& placed) {
    return placed.kind == Placed::Kind::kHeaderExtension ? &layout.extension : nullptr;
  };
  const auto size_of = [](const Placed& placed) { return placed.size; };
  asf::ForEachLaidOut(layout.header, extension_of, size_of, visit);
}

// Where each object of a header as parsed lies in the file, by the index it
// was read at, and the count and size stored with them, which a file may
// have wrong (a render writes them true).
struct PlacesAsRead {
  std::vector<asf::ByteRange> header;     // the Header's children
  std::vector<asf::ByteRange> extension;  // the Header Extension's
  std::uint64_t object_count = 0;         // Number of Header Objects
  std::uint64_t extension_data_size = 0;  // Header Extension Data Size
};
PlacesAsRead PlacesOf(const asf::Header& parsed);

// Makes `header`, whose layout `layout` was computed from, take it.
void ApplyLayout(asf::Header& header, const Layout& layout);

}  // namespace editor
