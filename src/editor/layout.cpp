/*
 * Plans and applies where each object of an ASF header sits when written back. LayoutOf describes
 * the parsed header as Placed entries, top level and inside the header extension, with each one's
 * kind, rendered size, spare title room and whether a signed range covers it. PlacesOf keeps the
 * byte ranges the objects held as read. size() totals a Layout, and ApplyLayout rebuilds the
 * header's children in the order and sizes it lists.
 */
#include "layout.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "title_attribute.h"

namespace editor {
namespace {

using Kind = Placed::Kind;

// Only the four kinds placement tells apart get their own Kind; every other body is kOther.
Kind KindOf(const asf::Object& object) {
  return std::visit(
      [](const auto& body) {
        using Body = std::remove_cvref_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, asf::Padding>) return Kind::kPadding;
        if constexpr (std::is_same_v<Body, asf::FileProperties>) return Kind::kFileProperties;
        if constexpr (std::is_same_v<Body, asf::ContentDescription>) {
          return Kind::kContentDescription;
        }
        if constexpr (std::is_same_v<Body, asf::HeaderExtension>) return Kind::kHeaderExtension;
        return Kind::kOther;
      },
      object.body);
}

}  // namespace

// A header extension's size is its prefix plus the current sizes of the entries in `extension`, so
// resizing a child there changes the extension's size too.
std::uint64_t Layout::SizeOf(const Placed& placed) const {
  if (placed.kind != Kind::kHeaderExtension) return placed.size;
  std::uint64_t size = asf::kHeaderExtensionPrefixSize;
  for (const Placed& child : extension) size += child.size;
  return size;
}

std::uint64_t Layout::size() const {
  std::uint64_t total = asf::kHeaderPrefixSize;
  for (const Placed& placed : header) total += SizeOf(placed);
  return total;
}

Layout LayoutOf(const asf::Header& header) {
  Layout layout;
  const auto covered = asf::SignedRange(header);
  asf::ForEachObject(header, [&](const asf::Object& object, const asf::ObjectPosition& position) {
    Placed placed;
    placed.kind = KindOf(object);
    placed.object = position.index;
    placed.read_index = object.read_index;
    placed.size = asf::RenderedSize(object);
    // title_room sums each title copy's slack: a copy with longest 40 and size 30 adds 10, one
    // whose size reaches longest adds nothing.
    for (const TitleCopy& copy : TitleCopies(object)) {
      placed.holds_title = true;
      placed.title_room += copy.longest > copy.size ? copy.longest - copy.size : 0;
    }
    // With no signed range nothing is signed over; otherwise the object's start offset decides,
    // the range's end excluded.
    placed.signed_over =
        covered && position.offset >= covered->begin && position.offset < covered->end;
    // True when every body byte is 0, an empty body included.
    if (const auto* padding = std::get_if<asf::Padding>(&object.body)) {
      placed.zeroed = std::ranges::all_of(padding->body, [](std::uint8_t b) { return b == 0; });
    }
    layout.ListOf(position.in_extension).push_back(placed);
  });
  return layout;
}

PlacesAsRead PlacesOf(const asf::Header& parsed) {
  PlacesAsRead read;
  read.object_count = parsed.stored_object_count;
  asf::ForEachObject(parsed, [&](const asf::Object& object, const asf::ObjectPosition& position) {
    const std::uint64_t end = position.offset + asf::RenderedSize(object);
    (position.in_extension ? read.extension : read.header).push_back({position.offset, end});
    if (const auto* extension = std::get_if<asf::HeaderExtension>(&object.body)) {
      read.extension_data_size = extension->stored_data_size;
    }
  });
  return read;
}

void ApplyLayout(asf::Header& header, const Layout& layout) {
  const auto take = [](std::vector<asf::Object>& from, const Placed& placed) {
    // An entry with no object index becomes new padding whose zero body fills placed.size after
    // the object prefix.
    if (!placed.object) {
      return asf::Object{asf::guids::kPadding,
                         asf::Padding{asf::Bytes(placed.size - asf::kObjectPrefixSize, 0)}};
    }
    asf::Object object = std::move(from[*placed.object]);
    if (auto* padding = std::get_if<asf::Padding>(&object.body)) {
      padding->body.resize(static_cast<std::size_t>(placed.size - asf::kObjectPrefixSize), 0);
    }
    return object;
  };
  std::vector<asf::Object> extension_children;
  // The extension's children are taken out first, since the loop below moves the extension itself
  // out of the header.
  if (auto* extension = asf::FirstChild<asf::HeaderExtension>(header)) {
    std::vector<asf::Object> read = std::move(extension->children);
    for (const Placed& placed : layout.extension) extension_children.push_back(take(read, placed));
  }
  std::vector<asf::Object> read = std::move(header.children);
  header.children.clear();
  for (const Placed& placed : layout.header) {
    header.children.push_back(take(read, placed));
    if (auto* extension = std::get_if<asf::HeaderExtension>(&header.children.back().body)) {
      extension->children = std::move(extension_children);
    }
  }
}

}  // namespace editor
