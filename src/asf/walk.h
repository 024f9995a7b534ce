// The one walk over a header's objects, or over a plan of them laid out the
// same way: the Header's children in file order, each Header Extension
// followed at once by its own children, with where each object sits in the
// rendered header.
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

// Calls visit(object, position) for every object laid out as a header's:
// `children`, the Header's in file order, each that is a Header Extension
// followed at once by its own. `extension_of(object)` gives those of an
// object that is one, null for any other; `size_of(object)` the whole size
// of any other. A Header Extension's size follows from its children's, so
// the offsets of a header and of any plan of one are laid out here alone.
// `visit` may change an object's contents but not add or remove objects.
template <typename Objects, typename ExtensionOf, typename SizeOf, typename Visit>
void ForEachLaidOut(Objects& children, ExtensionOf extension_of, SizeOf size_of, Visit visit) {
  std::uint64_t offset = kHeaderPrefixSize;
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto& object = children[i];
    visit(object, ObjectPosition{i, offset, false});
    auto* extension = extension_of(object);
    if (extension == nullptr) {
      offset += size_of(object);
      continue;
    }
    offset += kHeaderExtensionPrefixSize;
    for (std::size_t j = 0; j < extension->size(); ++j) {
      auto& child = (*extension)[j];
      visit(child, ObjectPosition{j, offset, true});
      offset += size_of(child);
    }
  }
}

// Calls visit(object, position) for every object of the header, in file
// order.
// `visit` may change an object's contents but not add or remove objects.
template <typename HeaderT, typename Visit>
void ForEachObject(HeaderT& header, Visit visit) {
  const auto extension_of = [](auto& object) {
    auto* extension = std::get_if<HeaderExtension>(&object.body);
    return extension != nullptr ? &extension->children : nullptr;
  };
  const auto size_of = [](const Object& object) { return RenderedSize(object); };
  ForEachLaidOut(header.children, extension_of, size_of, visit);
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
