// Rendering the model back to bytes, with every derived field recomputed:
// object sizes, the Header's child count, the Header Extension's sizes and
// File Properties' File Size (each object's own layout is in objects.cpp).
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "objects.h"

namespace asf {

std::uint64_t RenderedSize(const Header& header) {
  return kHeaderPrefixSize + ChildrenSize(header.children);
}

Bytes RenderHeader(const Header& header, std::optional<std::uint64_t> bytes_after_header) {
  const std::uint64_t header_size = RenderedSize(header);
  std::optional<std::uint64_t> file_size;
  if (bytes_after_header) {
    if (*bytes_after_header > std::numeric_limits<std::uint64_t>::max() - header_size) {
      throw std::length_error("file size does not fit File Properties' 64-bit File Size");
    }
    file_size = header_size + *bytes_after_header;
  }
  RefuseTooManyObjects(header.children, "the header");
  Bytes out;
  out.reserve(static_cast<std::size_t>(header_size));
  ByteWriter w(out);
  w.Raw(guids::kHeader);
  w.U64(header_size);
  w.U32(header.children.size(), "Number of Header Objects");
  out.insert(out.end(), header.reserved.begin(), header.reserved.end());
  for (const Object& child : header.children) WriteObject(child, w, file_size);
  return out;
}

bool FitHeader(Header& header, std::uint64_t size) {
  const std::uint64_t current = RenderedSize(header);
  if (current == size) return true;

  // Padding objects, largest first: the top level and the Header Extension.
  struct Slot {
    std::vector<Object>* siblings;
    std::size_t index;
    Bytes& body() const { return std::get<Padding>((*siblings)[index].body).body; }
  };
  std::vector<Slot> slots;
  const auto collect = [&slots](std::vector<Object>& siblings) {
    for (std::size_t i = 0; i < siblings.size(); ++i) {
      if (std::holds_alternative<Padding>(siblings[i].body)) slots.push_back({&siblings, i});
    }
  };
  collect(header.children);
  for (Object& child : header.children) {
    if (auto* extension = std::get_if<HeaderExtension>(&child.body)) collect(extension->children);
  }
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    return a.body().size() > b.body().size();
  });

  if (size > current) {
    const std::uint64_t growth = size - current;
    if (!slots.empty()) {
      Bytes& body = slots.front().body();
      if (growth > body.max_size() - body.size()) return false;
      body.resize(body.size() + static_cast<std::size_t>(growth), 0);
      return true;
    }
    if (growth < 24 || growth - 24 > Bytes().max_size()) return false;
    header.children.push_back(
        Object{guids::kPadding, Padding{Bytes(static_cast<std::size_t>(growth - 24), 0)}});
    return true;
  }

  const std::uint64_t shrink = current - size;
  for (const Slot& slot : slots) {
    Bytes& body = slot.body();
    if (shrink <= body.size()) {  // what stays is at least the 24-byte prefix
      body.resize(body.size() - static_cast<std::size_t>(shrink));
      return true;
    }
    if (shrink == 24 + body.size()) {
      slot.siblings->erase(slot.siblings->begin() + static_cast<std::ptrdiff_t>(slot.index));
      return true;
    }
  }
  return false;
}

std::optional<Bytes> SignedBytes(const Header& header) {
  std::uint64_t position = kHeaderPrefixSize;
  std::optional<std::uint64_t> file_properties_end;
  std::optional<std::uint64_t> signature_start;
  for (const Object& child : header.children) {
    const std::uint64_t size = ObjectSize(child);
    if (std::holds_alternative<FileProperties>(child.body) && !file_properties_end) {
      file_properties_end = position + size;
    }
    if (child.id == guids::kDigitalSignature && !signature_start) signature_start = position;
    position += size;
  }
  if (!signature_start) return std::nullopt;
  const std::uint64_t begin = file_properties_end.value_or(kHeaderPrefixSize);
  if (*signature_start <= begin) return Bytes{};
  const Bytes rendered = RenderHeader(header, std::nullopt);
  return Bytes(rendered.begin() + static_cast<std::ptrdiff_t>(begin),
               rendered.begin() + static_cast<std::ptrdiff_t>(*signature_start));
}

}  // namespace asf
