// Rendering the model back to bytes, with every derived field recomputed:
// object sizes, the Header's child count, the Header Extension's sizes and
// File Properties' File Size (each object's own layout is in objects.cpp).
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

}  // namespace asf
