// Each object's layout in one place: how its body is parsed, how many bytes
// it renders to, and how it is written, side by side, so that a field is
// added or changed here alone. Bodies are the bytes after the 24-byte
// prefix (GUID and Object Size) that every object shares.
#include <algorithm>
#include <string>
#include <type_traits>

#include "objects.h"

namespace asf {
namespace {

using Kind = FormatError::Kind;

std::string Number(std::uint64_t value) { return std::to_string(value); }

// --- File Properties: fixed fields, kept as read but for File Size. A larger
// object keeps its extra bytes; readers take the fields at their offsets.

constexpr std::size_t kFilePropertiesBodySize = 80;  // an object of 104 bytes
constexpr std::size_t kFlagsAt = 64;                 // DWORD; bit 0: Broadcast

FileProperties ParseFileProperties(ByteReader& body, std::string_view name,
                                   std::uint64_t size_offset) {
  if (body.remaining() < kFilePropertiesBodySize) {
    ByteReader::Fail(size_offset, FieldName(name, "object size"),
                     kObjectPrefixSize + body.remaining(),
                     "is below " + Number(kObjectPrefixSize + kFilePropertiesBodySize));
  }
  return FileProperties{body.ReadRest()};
}

std::uint64_t BodySize(const FileProperties& fp) { return fp.body.size(); }

void WriteBody(const FileProperties& fp, ByteWriter& w, std::optional<std::uint64_t> file_size) {
  if (!file_size || fp.broadcast()) {
    w.Raw(fp.body);
    return;
  }
  const std::span<const std::uint8_t> body(fp.body);
  w.Raw(body.first(FileProperties::kFileSizeAt));
  w.U64(*file_size);
  w.Raw(body.subspan(FileProperties::kFileSizeAt + 8));
}

// A reader of `fp`'s body from the field at `at`.
ByteReader FieldReader(const FileProperties& fp, std::size_t at) {
  ByteReader reader(fp.body, kObjectPrefixSize, "File Properties object");
  reader.Sub(at, "File Properties fields", "File Properties object");
  return reader;
}

// --- Content Description: five WORD lengths, then the five strings.

constexpr std::size_t kContentFields = 5;
constexpr std::string_view kContentFieldNames[kContentFields] = {"title", "author", "copyright",
                                                                 "description", "rating"};
constexpr std::string_view kContentLengthNames[kContentFields] = {
    "title length", "author length", "copyright length", "description length", "rating length"};

ContentDescription ParseContentDescription(ByteReader& body, std::string_view name) {
  std::array<std::uint16_t, kContentFields> lengths{};
  std::array<std::uint64_t, kContentFields> length_offsets{};
  for (std::size_t i = 0; i < kContentFields; ++i) {
    length_offsets[i] = body.offset();
    lengths[i] = body.U16(FieldName(name, kContentLengthNames[i]));
  }
  // Check the running sum so the error names the first length that no
  // longer fits.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kContentFields; ++i) {
    total += lengths[i];
    if (total > body.remaining()) {
      ByteReader::Fail(length_offsets[i], FieldName(name, kContentLengthNames[i]), lengths[i],
                       "runs past the object");
    }
  }
  ContentDescription cd;
  for (std::size_t i = 0; i < kContentFields; ++i) {
    cd.fields[i] = body.ReadBytes(lengths[i], FieldName(name, kContentFieldNames[i]));
  }
  cd.trailing = body.ReadRest();
  return cd;
}

std::uint64_t BodySize(const ContentDescription& cd) {
  std::uint64_t total = 2 * kContentFields + cd.trailing.size();
  for (const Bytes& field : cd.fields) total += field.size();
  return total;
}

void WriteBody(const ContentDescription& cd, ByteWriter& w) {
  for (const Bytes& field : cd.fields) w.U16(field.size(), "Content Description field length");
  for (const Bytes& field : cd.fields) w.Raw(field);
  w.Raw(cd.trailing);
}

constexpr std::uint64_t kCountSize = 2;  // the WORD count before descriptors and records

// A WORD count, then that many items, each read by parse_item(index).
// Throws where the count promises more items than the object holds.
template <typename ParseItem>
auto ParseCounted(ByteReader& body, std::string_view name, std::string_view count_field,
                  ParseItem parse_item) {
  const std::uint64_t count_offset = body.offset();
  const std::uint16_t count = body.U16(FieldName(name, count_field));
  std::vector<decltype(parse_item(std::size_t{0}))> items;
  for (std::size_t i = 0; i < count; ++i) {
    if (body.at_end()) {
      ByteReader::Fail(count_offset, FieldName(name, count_field), count,
                       "runs past the object, which holds " + Number(i));
    }
    items.push_back(parse_item(i));
  }
  return items;
}

// --- Extended Content Description: a WORD count, then descriptors of name
// length, name, value type, value length, value.

constexpr std::uint64_t kDescriptorFixedSize = 6;  // its three WORDs

ExtendedContentDescription ParseExtendedContentDescription(ByteReader& body,
                                                           std::string_view name) {
  ExtendedContentDescription ecd;
  ecd.descriptors = ParseCounted(body, name, "count", [&](std::size_t i) {
    ContentDescriptor d;
    const std::uint64_t name_length_offset = body.offset();
    const std::uint16_t name_length = body.U16(FieldName(name, "descriptor", i, "name length"));
    d.name = body.ReadBytes(name_length, FieldName(name, "descriptor", i, "name"),
                            name_length_offset);
    d.type = body.U16(FieldName(name, "descriptor", i, "value type"));
    const std::uint64_t value_length_offset = body.offset();
    const std::uint16_t value_length = body.U16(FieldName(name, "descriptor", i, "value length"));
    d.value = body.ReadBytes(value_length, FieldName(name, "descriptor", i, "value"),
                             value_length_offset);
    return d;
  });
  ecd.trailing = body.ReadRest();
  return ecd;
}

std::uint64_t BodySize(const ExtendedContentDescription& ecd) {
  std::uint64_t total = kCountSize + ecd.trailing.size();
  for (const auto& d : ecd.descriptors) {
    total += kDescriptorFixedSize + d.name.size() + d.value.size();
  }
  return total;
}

void WriteBody(const ExtendedContentDescription& ecd, ByteWriter& w) {
  w.U16(ecd.descriptors.size(), "Extended Content Description count");
  for (const auto& d : ecd.descriptors) {
    w.U16(d.name.size(), "Extended Content Description name length");
    w.Raw(d.name);
    w.U16(d.type, "Extended Content Description value type");
    w.U16(d.value.size(), "Extended Content Description value length");
    w.Raw(d.value);
  }
  w.Raw(ecd.trailing);
}

// --- Metadata and Metadata Library: a WORD count, then records of language
// index (Reserved in Metadata), stream number, name length, data type, data
// length (DWORD), name, data.

constexpr std::uint64_t kRecordFixedSize = 12;  // its four WORDs and the DWORD

MetadataRecords ParseMetadataRecords(ByteReader& body, std::string_view name) {
  MetadataRecords metadata;
  metadata.records = ParseCounted(body, name, "record count", [&](std::size_t i) {
    MetadataRecord r;
    r.language_index = body.U16(FieldName(name, "record", i, "language index"));
    r.stream_number = body.U16(FieldName(name, "record", i, "stream number"));
    const std::uint64_t name_length_offset = body.offset();
    const std::uint16_t name_length = body.U16(FieldName(name, "record", i, "name length"));
    r.type = body.U16(FieldName(name, "record", i, "data type"));
    const std::uint64_t value_length_offset = body.offset();
    const std::uint32_t value_length = body.U32(FieldName(name, "record", i, "data length"));
    r.name = body.ReadBytes(name_length, FieldName(name, "record", i, "name"), name_length_offset);
    r.value = body.ReadBytes(value_length, FieldName(name, "record", i, "data"),
                             value_length_offset);
    return r;
  });
  metadata.trailing = body.ReadRest();
  return metadata;
}

std::uint64_t BodySize(const MetadataRecords& m) {
  std::uint64_t total = kCountSize + m.trailing.size();
  for (const auto& r : m.records) total += kRecordFixedSize + r.name.size() + r.value.size();
  return total;
}

void WriteBody(const MetadataRecords& m, ByteWriter& w) {
  w.U16(m.records.size(), "metadata record count");
  for (const auto& r : m.records) {
    w.U16(r.language_index, "metadata language index");
    w.U16(r.stream_number, "metadata stream number");
    w.U16(r.name.size(), "metadata name length");
    w.U16(r.type, "metadata data type");
    w.U32(r.value.size(), "metadata data length");
    w.Raw(r.name);
    w.Raw(r.value);
  }
  w.Raw(m.trailing);
}

// --- Padding and objects kept opaque: their bytes, verbatim.

std::uint64_t BodySize(const Padding& p) { return p.body.size(); }
void WriteBody(const Padding& p, ByteWriter& w) { w.Raw(p.body); }
std::uint64_t BodySize(const Opaque& o) { return o.body.size(); }
void WriteBody(const Opaque& o, ByteWriter& w) { w.Raw(o.body); }

// --- Header Extension: Reserved Field 1 (GUID) and 2 (WORD), Header
// Extension Data Size (DWORD), then its children back to back.

constexpr std::size_t kExtensionReservedSize = 18;
constexpr std::size_t kExtensionFixedSize = kExtensionReservedSize + 4;

HeaderExtension ParseHeaderExtension(ByteReader& body) {
  HeaderExtension extension;
  extension.reserved = body.ReadBytes(kExtensionReservedSize, "Header Extension reserved fields");
  const std::uint64_t data_size_offset = body.offset();
  const std::uint32_t data_size = body.U32("Header Extension Data Size");
  extension.stored_data_size = data_size;
  const std::uint64_t data_bytes = body.remaining();
  ByteReader data = body.Sub(data_bytes, "Header Extension Data", "Header Extension");
  // The object's size holds the data as every reader walks it, so it
  // settles a Data Size that disagrees with it where the data is whole
  // objects back to back; saving writes the size true.
  try {
    while (!data.at_end()) ParseNextChild(data, Place::kHeaderExtension, extension.children);
  } catch (const FormatError&) {
    if (data_size == data_bytes) throw;
    ByteReader::Fail(data_size_offset, "Header Extension Data Size", data_size,
                     "does not match the object's " + Number(data_bytes) + " bytes of data");
  }
  return extension;
}

std::uint64_t BodySize(const HeaderExtension& he) {
  return kExtensionFixedSize + ChildrenSize(he.children);
}

void WriteBody(const HeaderExtension& he, ByteWriter& w) {
  RefuseTooManyObjects(he.children, "the Header Extension");
  w.Raw(he.reserved);
  w.U32(ChildrenSize(he.children), "Header Extension Data Size");
  for (const Object& child : he.children) WriteObject(child, w, std::nullopt);
}

// --- Any object: GUID, Object Size (QWORD, prefix included), body.

Object ParseObject(ByteReader& parent, Place place) {
  const std::uint64_t start = parent.offset();
  Object object;
  object.id = parent.ReadGuid("object GUID");
  const std::string_view name = ObjectName(object.id);
  const std::uint64_t size_offset = parent.offset();
  const std::uint64_t size = parent.U64(FieldName(name, "object size"));
  if (size < kObjectPrefixSize) {
    ByteReader::Fail(size_offset, FieldName(name, "object size"), size,
                     "is below " + Number(kObjectPrefixSize));
  }
  if (size - kObjectPrefixSize > parent.remaining()) {
    ByteReader::Fail(size_offset, FieldName(name, "object size"), size,
                     "runs past the " + parent.enclosing().Text());
  }
  ByteReader body = parent.Sub(size - kObjectPrefixSize, FieldName(name, "object"),
                               FieldName(name, "object"));

  const bool in_header = place == Place::kHeader;
  const Guid& id = object.id;
  if (id == guids::kHeaderExtension) {
    if (!in_header) ByteReader::Fail(start, "Header Extension inside the Header Extension");
    object.body = ParseHeaderExtension(body);
  } else if (id == guids::kFileProperties && in_header) {
    object.body = ParseFileProperties(body, name, size_offset);
  } else if (id == guids::kContentDescription && in_header) {
    object.body = ParseContentDescription(body, name);
  } else if (id == guids::kExtendedContentDescription && in_header) {
    object.body = ParseExtendedContentDescription(body, name);
  } else if ((id == guids::kMetadata || id == guids::kMetadataLibrary) && !in_header) {
    object.body = ParseMetadataRecords(body, name);
  } else if (id == guids::kPadding) {
    object.body = Padding{body.ReadRest()};
  } else {
    object.body = Opaque{body.ViewRest()};
  }
  return object;
}

}  // namespace

std::uint64_t FileProperties::file_size() const {
  return FieldReader(*this, FileProperties::kFileSizeAt).U64("File Properties File Size");
}

bool FileProperties::broadcast() const {
  return (FieldReader(*this, kFlagsAt).U32("File Properties Flags") & 0x01) != 0;
}

bool operator==(const HeaderExtension& a, const HeaderExtension& b) {
  return a.reserved == b.reserved && a.children == b.children;
}

void ParseNextChild(ByteReader& parent, Place place, std::vector<Object>& children) {
  if (children.size() == kMaxObjects) {
    ByteReader::Fail(parent.offset(),
                     "more than " + Number(kMaxObjects) + " objects in " +
                         (place == Place::kHeader ? "the header" : "the Header Extension"));
  }
  children.push_back(ParseObject(parent, place));
  children.back().read_index = children.size() - 1;
}

std::uint64_t RenderedSize(const Object& object) {
  return kObjectPrefixSize +
         std::visit([](const auto& body) -> std::uint64_t { return BodySize(body); }, object.body);
}

std::uint64_t ChildrenSize(const std::vector<Object>& children) {
  std::uint64_t total = 0;
  for (const Object& child : children) total += RenderedSize(child);
  return total;
}

void WriteObject(const Object& object, ByteWriter& w, std::optional<std::uint64_t> file_size) {
  w.Raw(object.id);
  w.U64(RenderedSize(object));
  std::visit(
      [&](const auto& body) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(body)>, FileProperties>) {
          WriteBody(body, w, file_size);
        } else {
          WriteBody(body, w);
        }
      },
      object.body);
}

void RefuseTooManyObjects(const std::vector<Object>& children, const char* where) {
  if (children.size() > kMaxObjects) {
    throw TooLargeError(std::to_string(children.size()) + " objects in " + where + ", more than " +
                        std::to_string(kMaxObjects));
  }
}

}  // namespace asf
