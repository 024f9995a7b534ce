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

// The Data object: GUID, Object Size, File ID, Total Data Packets, Reserved
// (kDataPrefixSize bytes), then the packets. It must follow the header;
// nothing in it is read, and nothing after the header is ever written.
constexpr std::size_t kGuidSize = sizeof(Guid::bytes);

// Checks that what follows the header, as far as `after_header` holds it,
// begins a Data object: throws FormatError(kNoDataObject) naming `offset`
// otherwise. Nothing after the Data object's GUID is checked.
void CheckDataObjectStart(std::span<const std::uint8_t> after_header, std::uint64_t offset) {
  const std::size_t held = std::min(after_header.size(), kGuidSize);
  if (!std::equal(after_header.begin(), after_header.begin() + static_cast<std::ptrdiff_t>(held),
                  guids::kData.bytes.begin())) {
    throw FormatError(Kind::kNoDataObject, offset, "no Data object after the header");
  }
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
    ByteReader::Fail(kObjectSizeOffset, "Header Object Size", header_size,
                     "runs past the bytes read");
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
  Header header;
  // The walk by declared sizes below counts the children, as every reader
  // does; saving writes the true count.
  header.stored_object_count = file.U32("Number of Header Objects");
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

bool HoldsWholeDataObject(std::span<const std::uint8_t> after_header,
                          std::uint64_t bytes_after_header) {
  if (after_header.size() < kObjectPrefixSize) return false;
  ByteReader data(after_header.first(kObjectPrefixSize), 0, "Data object");
  data.ReadGuid("Data Object ID");
  const std::uint64_t size = data.U64("Data Object Size");
  return size >= kDataPrefixSize && size <= bytes_after_header;
}

}  // namespace asf
