// Parsing the Header object into the model of header.h.
#include <algorithm>
#include <string>

#include "byte_reader.h"
#include "header.h"

namespace asf {
namespace {

using Kind = FormatError::Kind;

std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string ObjectName(const Guid& id) {
  if (id == guids::kFileProperties) return "File Properties";
  if (id == guids::kStreamProperties) return "Stream Properties";
  if (id == guids::kHeaderExtension) return "Header Extension";
  if (id == guids::kContentDescription) return "Content Description";
  if (id == guids::kExtendedContentDescription) return "Extended Content Description";
  if (id == guids::kMetadata) return "Metadata";
  if (id == guids::kMetadataLibrary) return "Metadata Library";
  if (id == guids::kPadding) return "Padding";
  if (id == guids::kDigitalSignature) return "Digital Signature";
  if (id == guids::kData) return "Data";
  return "unknown";
}

// Where an object sits: some objects are only meaningful in one place and
// are kept opaque elsewhere.
enum class Place { kHeader, kHeaderExtension };

ContentDescription ParseContentDescription(ByteReader& body) {
  static constexpr const char* kFieldNames[5] = {"title", "author", "copyright", "description",
                                                 "rating"};
  std::array<std::uint16_t, 5> lengths{};
  std::array<std::uint64_t, 5> length_offsets{};
  for (std::size_t i = 0; i < 5; ++i) {
    length_offsets[i] = body.offset();
    lengths[i] = body.U16(std::string("Content Description ") + kFieldNames[i] + " length");
  }
  // Check the running sum so the error names the first length that no
  // longer fits.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    total += lengths[i];
    if (total > body.remaining()) {
      ByteReader::Fail(length_offsets[i], std::string("Content Description ") + kFieldNames[i] +
                                              " length " + Number(lengths[i]) +
                                              " runs past the object");
    }
  }
  ContentDescription cd;
  for (std::size_t i = 0; i < 5; ++i) cd.fields[i] = body.ReadBytes(lengths[i], kFieldNames[i]);
  cd.trailing = body.ReadRest();
  return cd;
}

ExtendedContentDescription ParseExtendedContentDescription(ByteReader& body) {
  const std::uint64_t count_offset = body.offset();
  const std::uint16_t count = body.U16("Extended Content Description count");
  ExtendedContentDescription ecd;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (body.at_end()) {
      ByteReader::Fail(count_offset, "Extended Content Description count " + Number(count) +
                                         " runs past the object, which holds " + Number(i));
    }
    const std::string what = "Extended Content Description descriptor " + Number(i);
    ContentDescriptor d;
    const std::uint64_t name_length_offset = body.offset();
    const std::uint16_t name_length = body.U16(what + " name length");
    d.name = body.ReadBytes(name_length, what + " name", name_length_offset);
    d.type = body.U16(what + " value type");
    const std::uint64_t value_length_offset = body.offset();
    const std::uint16_t value_length = body.U16(what + " value length");
    d.value = body.ReadBytes(value_length, what + " value", value_length_offset);
    ecd.descriptors.push_back(std::move(d));
  }
  ecd.trailing = body.ReadRest();
  return ecd;
}

MetadataRecords ParseMetadataRecords(ByteReader& body, const std::string& object_name) {
  const std::uint64_t count_offset = body.offset();
  const std::uint16_t count = body.U16(object_name + " record count");
  MetadataRecords metadata;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (body.at_end()) {
      ByteReader::Fail(count_offset, object_name + " record count " + Number(count) +
                                         " runs past the object, which holds " + Number(i));
    }
    const std::string what = object_name + " record " + Number(i);
    MetadataRecord r;
    r.language_index = body.U16(what + " language index");
    r.stream_number = body.U16(what + " stream number");
    const std::uint64_t name_length_offset = body.offset();
    const std::uint16_t name_length = body.U16(what + " name length");
    r.type = body.U16(what + " data type");
    const std::uint64_t value_length_offset = body.offset();
    const std::uint32_t value_length = body.U32(what + " data length");
    r.name = body.ReadBytes(name_length, what + " name", name_length_offset);
    r.value = body.ReadBytes(value_length, what + " data", value_length_offset);
    metadata.records.push_back(std::move(r));
  }
  metadata.trailing = body.ReadRest();
  return metadata;
}

Object ParseObject(ByteReader& parent, Place place);

HeaderExtension ParseHeaderExtension(ByteReader& body) {
  HeaderExtension extension;
  extension.reserved = body.ReadBytes(18, "Header Extension reserved fields");
  const std::uint64_t data_size_offset = body.offset();
  const std::uint32_t data_size = body.U32("Header Extension Data Size");
  if (data_size != body.remaining()) {
    ByteReader::Fail(data_size_offset, "Header Extension Data Size " + Number(data_size) +
                                           " does not match the object's " +
                                           Number(body.remaining()) + " bytes of data");
  }
  ByteReader data = body.Sub(data_size, "Header Extension Data", "the Header Extension");
  while (!data.at_end()) {
    if (extension.children.size() == kMaxObjects) {
      ByteReader::Fail(data.offset(), "more than " + Number(kMaxObjects) +
                                          " objects in the Header Extension");
    }
    extension.children.push_back(ParseObject(data, Place::kHeaderExtension));
  }
  return extension;
}

// Reads one object from `parent`: checks its declared size against what is
// left, parses exactly that slice, and leaves `parent` at the declared end.
Object ParseObject(ByteReader& parent, Place place) {
  const std::uint64_t start = parent.offset();
  Object object;
  object.id = parent.ReadGuid("object GUID");
  const std::string name = ObjectName(object.id);
  const std::uint64_t size_offset = parent.offset();
  const std::uint64_t size = parent.U64(name + " object size");
  if (size < 24) {
    ByteReader::Fail(size_offset, name + " object size " + Number(size) + " is below 24");
  }
  if (size - 24 > parent.remaining()) {
    ByteReader::Fail(size_offset,
                     name + " object size " + Number(size) + " runs past " + parent.enclosing());
  }
  ByteReader body = parent.Sub(size - 24, name + " object", "the " + name + " object");

  const bool in_header = place == Place::kHeader;
  const Guid& id = object.id;
  if (id == guids::kHeaderExtension) {
    if (!in_header) ByteReader::Fail(start, "Header Extension inside the Header Extension");
    object.body = ParseHeaderExtension(body);
  } else if (id == guids::kFileProperties && in_header) {
    if (size != 104) {
      ByteReader::Fail(size_offset, "File Properties object size " + Number(size) + " is not 104");
    }
    object.body = FileProperties{body.ReadRest()};
  } else if (id == guids::kContentDescription && in_header) {
    object.body = ParseContentDescription(body);
  } else if (id == guids::kExtendedContentDescription && in_header) {
    object.body = ParseExtendedContentDescription(body);
  } else if ((id == guids::kMetadata || id == guids::kMetadataLibrary) && !in_header) {
    object.body = ParseMetadataRecords(body, name);
  } else if (id == guids::kPadding) {
    object.body = Padding{body.ReadRest()};
  } else {
    object.body = Opaque{body.ReadRest()};
  }
  return object;
}

bool StartsWithHeaderGuid(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 16 &&
         std::equal(guids::kHeader.bytes.begin(), guids::kHeader.bytes.end(), bytes.begin());
}

}  // namespace

// File Size and Flags sit at offsets 40 and 88 of the object, i.e. 16 and 64
// into the body.
std::uint64_t FileProperties::file_size() const {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{body.at(16 + i)} << (8 * i);
  return value;
}

bool FileProperties::broadcast() const { return (body.at(64) & 0x01) != 0; }

bool operator==(const HeaderExtension& a, const HeaderExtension& b) {
  return a.reserved == b.reserved && a.children == b.children;
}

std::uint64_t ReadHeaderSize(std::span<const std::uint8_t> prefix, std::uint64_t file_size) {
  if (prefix.size() < kHeaderPrefixSize || !StartsWithHeaderGuid(prefix)) {
    throw FormatError(Kind::kNotAsf, 0, "no ASF Header object at the start of the file");
  }
  ByteReader reader(prefix.first(kHeaderPrefixSize), 0, "the file");
  reader.ReadGuid("Header Object ID");
  const std::uint64_t size = reader.U64("Header Object Size");
  if (size < kHeaderPrefixSize) {
    ByteReader::Fail(16, "Header Object Size " + Number(size) + " is below 30");
  }
  if (size > file_size) {
    ByteReader::Fail(16, "Header Object Size " + Number(size) + " runs past the end of the file (" +
                             Number(file_size) + " bytes)");
  }
  if (file_size - size < kDataPrefixSize) {
    throw FormatError(Kind::kNoDataObject, size, "no room for a Data object after the header");
  }
  return size;
}

Header ParseHeader(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
  if (bytes.size() < kHeaderPrefixSize || !StartsWithHeaderGuid(bytes)) {
    throw FormatError(Kind::kNotAsf, 0, "no ASF Header object at the start of the file");
  }
  ByteReader file(bytes, 0, "the end of the file");
  file.ReadGuid("Header Object ID");
  const std::uint64_t header_size = file.U64("Header Object Size");
  if (header_size < kHeaderPrefixSize) {
    ByteReader::Fail(16, "Header Object Size " + Number(header_size) + " is below 30");
  }
  if (header_size > bytes.size() || header_size > file_size) {
    ByteReader::Fail(16, "Header Object Size " + Number(header_size) +
                             " runs past the end of the file");
  }
  if (bytes.size() - header_size < kDataPrefixSize || file_size - header_size < kDataPrefixSize) {
    throw FormatError(Kind::kNoDataObject, header_size,
                      "no room for a Data object after the header");
  }
  const std::uint32_t declared_count = file.U32("Number of Header Objects");
  Header header;
  header.reserved[0] = file.U8("Reserved1");
  header.reserved[1] = file.U8("Reserved2");
  if (header.reserved[1] != 0x02) {
    ByteReader::Fail(29, "Header Reserved2 is " + Number(header.reserved[1]) + ", not 2");
  }

  ByteReader children = file.Sub(header_size - kHeaderPrefixSize, "header", "the header");
  std::uint64_t file_properties_count = 0;
  std::uint64_t extension_count = 0;
  while (!children.at_end()) {
    const std::uint64_t start = children.offset();
    if (header.children.size() == kMaxObjects) {
      ByteReader::Fail(start, "more than " + Number(kMaxObjects) + " objects in the header");
    }
    header.children.push_back(ParseObject(children, Place::kHeader));
    const Object& child = header.children.back();
    if (std::holds_alternative<FileProperties>(child.body) && ++file_properties_count > 1) {
      ByteReader::Fail(start, "a second File Properties object");
    }
    if (std::holds_alternative<HeaderExtension>(child.body) && ++extension_count > 1) {
      ByteReader::Fail(start, "a second Header Extension object");
    }
  }
  if (header.children.size() != declared_count) {
    ByteReader::Fail(24, "Number of Header Objects " + Number(declared_count) +
                             " does not match the " + Number(header.children.size()) +
                             " objects in the header");
  }
  if (file_properties_count == 0) {
    throw FormatError(Kind::kNoFileProperties, 0, "the header has no File Properties object");
  }
  bool broadcast = false;
  for (const Object& child : header.children) {
    if (const auto* fp = std::get_if<FileProperties>(&child.body)) broadcast = fp->broadcast();
  }

  ByteReader data = file;
  if (data.ReadGuid("Data Object ID") != guids::kData) {
    throw FormatError(Kind::kNoDataObject, header_size, "no Data object after the header");
  }
  const std::uint64_t data_size = data.U64("Data Object Size");
  if (!broadcast) {
    if (data_size < kDataPrefixSize) {
      ByteReader::Fail(header_size + 16, "Data Object Size " + Number(data_size) + " is below 50");
    }
    if (data_size > file_size - header_size) {
      ByteReader::Fail(header_size + 16, "Data Object Size " + Number(data_size) +
                                             " runs past the end of the file");
    }
  }
  return header;
}

}  // namespace asf
