// The one walk over a header's objects: the Header's children in file
// order, each Header Extension followed at once by its own children, with
// where each object sits in the rendered header.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "header.h"

namespace asf {

// Where an object of the walk sits: its index in the list that holds it
// (the Header's children or the Header Extension's).
struct ObjectPosition {
  std::size_t index;
  std::uint64_t offset;  // of the object's first byte in the rendered header
  bool in_extension;
};

// Calls visit(object, position) for every object of the header, in file
// order.
// `visit` may change an object's contents but not add or remove objects.
template <typename HeaderT, typename Visit>
void ForEachObject(HeaderT& header, Visit visit) {
  std::uint64_t offset = kHeaderPrefixSize;
  for (std::size_t i = 0; i < header.children.size(); ++i) {
    auto& object = header.children[i];
    visit(object, ObjectPosition{i, offset, false});
    if (auto* extension = std::get_if<HeaderExtension>(&object.body)) {
      std::uint64_t inner = offset + kHeaderExtensionPrefixSize;
      for (std::size_t j = 0; j < extension->children.size(); ++j) {
        auto& child = extension->children[j];
        visit(child, ObjectPosition{j, inner, true});
        inner += RenderedSize(child);
      }
    }
    offset += RenderedSize(object);
  }
}

// The body of the first of the Header's children that holds a `Body`
// (asf::FileProperties, asf::HeaderExtension...); null where none does.
template <typename Body, typename HeaderT>
auto* FirstChild(HeaderT& header) {
  using Found = std::conditional_t<std::is_const_v<HeaderT>, const Body, Body>;
  for (auto& child : header.children) {
    if (auto* body = std::get_if<Body>(&child.body)) return static_cast<Found*>(body);
  }
  return static_cast<Found*>(nullptr);
}

// The range of rendered header bytes a Digital Signature covers: from the
// end of File Properties to the start of the Digital Signature object.
// Nothing for an unsigned header.
std::optional<ByteRange> SignedRange(const Header& header);

}  // namespace asf
