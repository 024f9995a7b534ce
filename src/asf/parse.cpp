// Parsing the Header object into the model of header.h; the objects it
// holds are parsed in objects.cpp.
#include <algorithm>
#include <string>

#include "objects.h"

namespace asf {
namespace {

using Kind = FormatError::Kind;

bool StartsWithHeaderGuid(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= guids::kHeader.bytes.size() &&
         std::equal(guids::kHeader.bytes.begin(), guids::kHeader.bytes.end(), bytes.begin());
}

}  // namespace

std::uint64_t ReadHeaderSize(std::span<const std::uint8_t> prefix, std::uint64_t file_size) {
  if (prefix.size() < kHeaderPrefixSize || !StartsWithHeaderGuid(prefix)) {
    throw FormatError(Kind::kNotAsf, 0, "no ASF Header object at the start of the file");
  }
  ByteReader reader(prefix.first(kHeaderPrefixSize), 0, "end of the file");
  reader.ReadGuid("Header Object ID");
  const std::uint64_t size_offset = reader.offset();
  const std::uint64_t size = reader.U64("Header Object Size");
  if (size < kHeaderPrefixSize) {
    ByteReader::Fail(size_offset, "Header Object Size", size,
                     "is below " + std::to_string(kHeaderPrefixSize));
  }
  if (size > file_size) {
    ByteReader::Fail(size_offset, "Header Object Size", size,
                     "runs past the end of the file (" + std::to_string(file_size) + " bytes)");
  }
  return size;
}

Header ParseHeader(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
  const std::uint64_t header_size = ReadHeaderSize(bytes, file_size);
  const std::uint64_t data_prefix_held = std::min<std::uint64_t>(file_size - header_size,
                                                                 kDataPrefixSize);
  if (header_size > bytes.size() || bytes.size() - header_size < data_prefix_held) {
    ByteReader::Fail(16, "Header Object Size", header_size, "runs past the bytes read");
  }
  const auto after_header = bytes.subspan(static_cast<std::size_t>(header_size),
                                          static_cast<std::size_t>(data_prefix_held));
  // Where the file ends within the Data object's fixed part, what follows
  // the header is checked before the header's objects: a Header Object Size
  // that points into the media then reads as no Data object, as it always
  // has for such files.
  const bool data_checked_first = data_prefix_held < kDataPrefixSize;
  if (data_checked_first) CheckDataObjectStart(after_header, header_size);

  // After the Header's GUID and size, which ReadHeaderSize read.
  ByteReader file(bytes.first(static_cast<std::size_t>(header_size)).subspan(kObjectPrefixSize),
                  kObjectPrefixSize, "header");
  // The walk by declared sizes below counts the children, as every reader
  // does; saving writes the true count.
  file.U32("Number of Header Objects");
  Header header;
  // Reserved2 should be 2, but no reader refuses a file for it: kept as read.
  header.reserved[0] = file.U8("Reserved1");
  header.reserved[1] = file.U8("Reserved2");

  std::uint64_t file_properties_count = 0;
  std::uint64_t extension_count = 0;
  while (!file.at_end()) {
    const std::uint64_t start = file.offset();
    ParseNextChild(file, Place::kHeader, header.children);
    const Object& child = header.children.back();
    if (std::holds_alternative<FileProperties>(child.body) && ++file_properties_count > 1) {
      ByteReader::Fail(start, "a second File Properties object");
    }
    if (std::holds_alternative<HeaderExtension>(child.body) && ++extension_count > 1) {
      ByteReader::Fail(start, "a second Header Extension object");
    }
  }
  if (file_properties_count == 0) {
    throw FormatError(Kind::kNoFileProperties, 0, "the header has no File Properties object");
  }
  if (!data_checked_first) CheckDataObjectStart(after_header, header_size);
  return header;
}

}  // namespace asf
