// Rendering the model back to bytes, with every derived field recomputed
// here: object sizes, the Header's child count, the Header Extension's sizes
// and File Properties' File Size.
#include <limits>
#include <stdexcept>
#include <string>

#include "header.h"

namespace asf {
namespace {

std::uint64_t BodySize(const Object& object);

std::uint64_t ObjectSize(const Object& object) { return 24 + BodySize(object); }

std::uint64_t ChildrenSize(const std::vector<Object>& children) {
  std::uint64_t total = 0;
  for (const Object& child : children) total += ObjectSize(child);
  return total;
}

struct BodySizeOf {
  std::uint64_t operator()(const Opaque& o) const { return o.body.size(); }
  std::uint64_t operator()(const Padding& p) const { return p.body.size(); }
  std::uint64_t operator()(const FileProperties& fp) const { return fp.body.size(); }
  std::uint64_t operator()(const ContentDescription& cd) const {
    std::uint64_t total = 10 + cd.trailing.size();
    for (const Bytes& field : cd.fields) total += field.size();
    return total;
  }
  std::uint64_t operator()(const ExtendedContentDescription& ecd) const {
    std::uint64_t total = 2 + ecd.trailing.size();
    for (const auto& d : ecd.descriptors) total += 6 + d.name.size() + d.value.size();
    return total;
  }
  std::uint64_t operator()(const MetadataRecords& m) const {
    std::uint64_t total = 2 + m.trailing.size();
    for (const auto& r : m.records) total += 12 + r.name.size() + r.value.size();
    return total;
  }
  std::uint64_t operator()(const HeaderExtension& he) const {
    return 22 + ChildrenSize(he.children);
  }
};

std::uint64_t BodySize(const Object& object) { return std::visit(BodySizeOf{}, object.body); }

// Appends fields little-endian; refuses any value wider than its field
// rather than cutting it.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void U16(std::uint64_t value, const char* field) { Put(value, 2, field); }
  void U32(std::uint64_t value, const char* field) { Put(value, 4, field); }
  void U64(std::uint64_t value) { Put(value, 8, "QWORD"); }
  void Raw(const Bytes& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Byte by byte: GCC 12 at -O2 wrongly warns that the range insert
  // overflows after reserve().
  void Raw(const Guid& guid) {
    for (const std::uint8_t byte : guid.bytes) out_.push_back(byte);
  }

 private:
  void Put(std::uint64_t value, int width, const char* field) {
    if (width < 8 && value >> (8 * width) != 0) {
      throw std::length_error(std::string(field) + " of " + std::to_string(value) +
                              " does not fit its " + std::to_string(8 * width) + "-bit field");
    }
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  Bytes& out_;
};

// What ParseHeader would refuse is not written.
void RefuseTooManyObjects(const std::vector<Object>& children, const char* where) {
  if (children.size() > kMaxObjects) {
    throw std::length_error(std::to_string(children.size()) + " objects in " + where +
                            ", more than " + std::to_string(kMaxObjects));
  }
}

struct BodyWriter {
  Writer& w;
  Bytes& out;
  std::optional<std::uint64_t> file_size;  // File Size to store, when it changes

  void operator()(const Opaque& o) const { w.Raw(o.body); }
  void operator()(const Padding& p) const { w.Raw(p.body); }
  void operator()(const FileProperties& fp) const {
    const std::size_t start = out.size();
    w.Raw(fp.body);
    if (file_size && !fp.broadcast()) {
      for (std::size_t i = 0; i < 8; ++i) {
        out.at(start + 16 + i) = static_cast<std::uint8_t>(*file_size >> (8 * i));
      }
    }
  }
  void operator()(const ContentDescription& cd) const {
    for (const Bytes& field : cd.fields) w.U16(field.size(), "Content Description field length");
    for (const Bytes& field : cd.fields) w.Raw(field);
    w.Raw(cd.trailing);
  }
  void operator()(const ExtendedContentDescription& ecd) const {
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
  void operator()(const MetadataRecords& m) const {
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
  void operator()(const HeaderExtension& he) const {
    RefuseTooManyObjects(he.children, "the Header Extension");
    w.Raw(he.reserved);
    w.U32(ChildrenSize(he.children), "Header Extension Data Size");
    for (const Object& child : he.children) WriteObject(child);
  }
  void WriteObject(const Object& object) const {
    w.Raw(object.id);
    w.U64(ObjectSize(object));
    std::visit(*this, object.body);
  }
};

}  // namespace

std::uint64_t RenderedSize(const Object& object) { return ObjectSize(object); }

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
  Writer w(out);
  w.Raw(guids::kHeader);
  w.U64(header_size);
  w.U32(header.children.size(), "Number of Header Objects");
  out.insert(out.end(), header.reserved.begin(), header.reserved.end());
  const BodyWriter body_writer{w, out, file_size};
  for (const Object& child : header.children) body_writer.WriteObject(child);
  return out;
}

}  // namespace asf
