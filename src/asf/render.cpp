// Rendering the model back to bytes, with every derived field recomputed:
// object sizes, the Header's child count, the Header Extension's sizes and
// File Properties' File Size (each object's own layout is in objects.cpp).
#include <limits>

#include "objects.h"

namespace asf {
namespace {

void WriteHeader(const Header& header, std::optional<std::uint64_t> bytes_after_header,
                 ByteWriter& w) {
  const std::uint64_t header_size = RenderedSize(header);
  std::optional<std::uint64_t> file_size;
  if (bytes_after_header) {
    if (*bytes_after_header > std::numeric_limits<std::uint64_t>::max() - header_size) {
      throw TooLargeError("file size does not fit File Properties' 64-bit File Size");
    }
    file_size = header_size + *bytes_after_header;
  }
  RefuseTooManyObjects(header.children, "the header");
  w.Raw(guids::kHeader);
  w.U64(header_size);
  w.U32(header.children.size(), "Number of Header Objects");
  w.Raw(header.reserved);
  for (const Object& child : header.children) WriteObject(child, w, file_size);
}

}  // namespace

std::uint64_t RenderedSize(const Header& header) {
  return kHeaderPrefixSize + ChildrenSize(header.children);
}

Bytes RenderHeader(const Header& header, std::optional<std::uint64_t> bytes_after_header) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(RenderedSize(header)));
  ByteWriter w(out);
  WriteHeader(header, bytes_after_header, w);
  return out;
}

std::optional<Bytes> RenderWindow(const Header& header,
                                  std::optional<std::uint64_t> bytes_after_header,
                                  std::span<const std::uint8_t> as_read, ByteRange window) {
  Bytes out;
  ByteWriter w(out, as_read, window);
  WriteHeader(header, bytes_after_header, w);
  if (!w.matches_as_read() || w.position() != as_read.size()) return std::nullopt;
  return out;
}

}  // namespace asf
