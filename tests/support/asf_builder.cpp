/*
 * Builds synthetic ASF files field by field and offers byte-level helpers to inspect or alter
 * them. BuildFile drives the work. Each object builder fills its own Writer and wraps the body
 * with Object(), which adds the GUID and a size that counts its own 24-byte prefix. BuildFile
 * orders the Header's children from the FileLayout, appends the Data object and the optional
 * Simple Index, and then patches File Properties' File Size once the full length is known. GetLe,
 * PutLe, FindGuid, FindChild and RepeatChild work on the finished bytes through the Header's size
 * at offset 16 and its object count at offset 24.
 */
#include "asf_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "in_ci.h"

namespace asftest {
namespace {

// Windows Media stream and error-correction type GUIDs written into the
// Stream Properties object (kept opaque by the library).
constexpr std::string_view kAudioMedia = "F8699E40-5B4D-11CF-A8FD-00805F5C442B";
constexpr std::string_view kNoErrorCorrection = "20FB5700-5B55-11CF-A8FD-00805F5C442B";
// Fixed identity of every built file, shared by File Properties and Data.
constexpr std::string_view kFileId = "0D3A7B1E-2C4F-4E61-9A8B-5C6D7E8F9012";

// Maps one hex character of either case to 0..15; anything else throws, so GuidFromText rejects
// text such as a stray space or a letter past F.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("not a hex digit in a GUID");
}

// Appends little-endian fields to a growing byte buffer; each builder here uses a fresh Writer and
// ends with Take().
class Writer {
 public:
  void U8(std::uint64_t v) { Le(v, 1); }
  void U16(std::uint64_t v) { Le(v, 2); }
  void U32(std::uint64_t v) { Le(v, 4); }
  void U64(std::uint64_t v) { Le(v, 8); }
  void Guid(std::string_view text) { Raw(GuidFromText(text).bytes); }
  template <typename Range>
  void Raw(const Range& range) {
    bytes_.insert(bytes_.end(), std::begin(range), std::end(range));
  }
  // Moves the buffer out, so the Writer is not written to again afterwards.
  Bytes Take() { return std::move(bytes_); }

 private:
  // Writes the low byte first and drops any bits beyond the width: U16(0x12345) emits 45 23.
  void Le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes bytes_;
};

// GUID + Object Size + body.
Bytes Object(std::string_view guid, const Bytes& body) {
  Writer w;
  w.Guid(guid);
  // Object Size counts the 16-byte GUID and 8-byte size too, so a 100-byte body gives 124 and an
  // empty one 24.
  w.U64(24 + body.size());
  w.Raw(body);
  return w.Take();
}

Bytes StreamProperties() {
  Writer format;  // WAVEFORMATEX of a stereo 44.1 kHz WMA v2 stream
  format.U16(0x0161);
  format.U16(2);
  format.U32(44100);
  format.U32(16000);
  format.U16(2048);
  format.U16(16);
  // This 10 counts the ten extra bytes written next, so the type-specific data is 18 + 10 = 28
  // bytes.
  format.U16(10);
  format.Raw(Bytes{0x00, 0x88, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00});
  // The format bytes are built first so that their length is known before the fields that precede
  // them.
  const Bytes type_specific = format.Take();
  Writer w;
  w.Guid(kAudioMedia);
  w.Guid(kNoErrorCorrection);
  w.U64(0);                     // Time Offset
  w.U32(type_specific.size());  // Type-Specific Data Length
  w.U32(0);                     // Error Correction Data Length
  w.U16(1);                     // Flags: stream number 1
  w.U32(0);                     // Reserved
  w.Raw(type_specific);
  return Object(guid_text::kStreamProperties, w.Take());
}

Bytes ContentDescription(const std::array<Bytes, 5>& fields) {
  Writer w;
  // All five 16-bit lengths come before any field bytes, in the same order as the fields; each
  // length is a byte count of the already-encoded data.
  for (const Bytes& field : fields) w.U16(field.size());
  for (const Bytes& field : fields) w.Raw(field);
  return Object(guid_text::kContentDescription, w.Take());
}

Bytes ExtendedContent(const std::vector<asf::ContentDescriptor>& descriptors) {
  Writer w;
  // Count first, then for each descriptor: name length, name, type, 16-bit value length and value.
  w.U16(descriptors.size());
  for (const auto& d : descriptors) {
    w.U16(d.name.size());
    w.Raw(d.name);
    w.U16(d.type);
    w.U16(d.value.size());
    w.Raw(d.value);
  }
  return Object(guid_text::kExtendedContentDescription, w.Take());
}

Bytes MetadataObject(std::string_view guid, const std::vector<asf::MetadataRecord>& records) {
  Writer w;
  // Unlike ExtendedContent, both lengths and the type come before the name and value, and the
  // value length is 32-bit; Metadata and Metadata Library share this layout and differ only in the
  // GUID passed in.
  w.U16(records.size());
  for (const auto& r : records) {
    w.U16(r.language_index);
    w.U16(r.stream_number);
    w.U16(r.name.size());
    w.U16(r.type);
    w.U32(r.value.size());
    w.Raw(r.name);
    w.Raw(r.value);
  }
  return Object(guid, w.Take());
}

Bytes PaddingObject(std::uint64_t whole_size) {
  // whole_size includes the 24-byte prefix, so 24 gives an empty body and 100 gives 76 zero bytes.
  if (whole_size < 24) throw std::invalid_argument("a Padding object is 24 bytes at the least");
  return Object(guid_text::kPadding, Bytes(whole_size - 24, 0));
}

Bytes LanguageList() {
  Writer w;
  // One language entry whose ID length is a single byte: "en-us" with its null is 12 bytes.
  w.U16(1);
  const Bytes tag = Utf16(u"en-us");
  w.U8(tag.size());
  w.Raw(tag);
  return Object(guid_text::kLanguageList, w.Take());
}

Bytes HeaderExtension(const FileLayout& layout) {
  // Children go in a fixed order whichever are set; with none set the whole extension is 46 bytes
  // (24 + 16 + 2 + 4).
  Writer data;
  if (layout.extension_language_list) data.Raw(LanguageList());
  if (layout.metadata) data.Raw(MetadataObject(guid_text::kMetadata, *layout.metadata));
  if (layout.metadata_library) {
    data.Raw(MetadataObject(guid_text::kMetadataLibrary, *layout.metadata_library));
  }
  if (layout.extension_padding_size) data.Raw(PaddingObject(*layout.extension_padding_size));
  const Bytes children = data.Take();
  Writer w;
  w.Guid(guid_text::kHeaderExtensionReserved1);
  w.U16(6);
  // Normally the children's total length; a test can override it so that the declared size
  // disagrees with the bytes.
  w.U32(layout.extension_data_size_field.value_or(children.size()));
  w.Raw(children);
  return Object(guid_text::kHeaderExtension, w.Take());
}

Bytes DigitalSignature() {
  Writer w;
  w.U32(2);  // Signature Type
  w.U32(16);
  // Sixteen bytes, 0xA0 through 0xAF, matching the length of 16 just written.
  for (std::uint8_t i = 0; i < 16; ++i) w.U8(0xA0u + i);
  return Object(guid_text::kDigitalSignature, w.Take());
}

// File Properties with File Size left 0; BuildFile fills it in.
Bytes FileProperties(const FileLayout& layout) {
  Writer w;
  w.Guid(kFileId);
  // This field sits 40 bytes into the object (16 GUID + 8 size + 16 File ID), which is where
  // BuildFile writes the real size.
  w.U64(0);                                  // File Size, patched later
  w.U64(0x01D0'0000'0000'0000ull);           // Creation Date
  w.U64(layout.packet_count);                  // Data Packets Count
  // Each packet counts as 2 s of play and 1 s of send time: two packets give 40,000,000 and
  // 20,000,000 units.
  w.U64(layout.packet_count * 20'000'000ull);  // Play Duration (100 ns)
  w.U64(layout.packet_count * 10'000'000ull);  // Send Duration
  w.U64(1000);                               // Preroll (ms)
  w.U32(layout.broadcast ? 1u : 2u);           // Flags: Broadcast or Seekable
  // Minimum and maximum data packet size are both packet_size, followed by the maximum bitrate.
  w.U32(layout.packet_size);
  w.U32(layout.packet_size);
  w.U32(128'000);
  // The fixed body is 80 bytes, making a 104-byte object; these zeros enlarge it.
  w.Raw(Bytes(layout.file_properties_extra, 0));
  return Object(guid_text::kFileProperties, w.Take());
}

// Bytes before the payload in a packet as DataObject() frames it.
constexpr std::uint32_t kPacketFraming = 26;

Bytes DataObject(const FileLayout& layout) {
  Writer w;
  w.Guid(guid_text::kData);
  // Built by hand rather than with Object() because the size covers the packets: 50 fixed bytes
  // plus packet_count * packet_size, 562 by default, with 64-bit arithmetic so the product cannot
  // wrap at 32 bits.
  const std::uint64_t size = 50 + std::uint64_t{layout.packet_count} * layout.packet_size;
  w.U64(layout.data_size_field.value_or(size));
  w.Guid(kFileId);
  w.U64(layout.packet_count);
  // The two reserved bytes that end the Data object's 50-byte fixed part.
  w.U8(1);
  w.U8(1);
  for (std::uint32_t p = 0; p < layout.packet_count; ++p) {
    std::uint32_t i = 0;
    // Packets of 26 bytes or fewer get no framing and hold only pattern bytes.
    if (layout.packet_size > kPacketFraming) {
      // One whole media object per packet, so readers walk the packets
      // without complaint; only the payload carries the pattern.
      w.U8(0x82);  // error correction present, 2 bytes
      w.U16(0);
      w.U8(0x00);  // one payload, no padding, fixed packet length
      w.U8(0x5D);  // BYTE stream, BYTE object number, DWORD offset, BYTE replicated length
      w.U32(p * 100);  // Send Time (ms)
      w.U16(0);        // Duration
      w.U8(0x81);      // key frame of stream 1
      w.U8(p & 0xFF);  // Media Object Number
      w.U32(0);        // Offset Into Media Object
      w.U8(8);         // Replicated Data: object size, presentation time
      // The replicated object size is what is left after framing: 256 - 26 = 230 by default.
      w.U32(layout.packet_size - kPacketFraming);
      w.U32(1000 + p * 100);
      // Framing adds up to 26: 3 bytes error correction, 2 flag bytes, 4 send time, 2 duration, 1
      // stream, 1 object number, 4 offset, 1 replicated length and 8 replicated data.
      i = kPacketFraming;
    }
    // Each byte depends on packet and position, so packets differ; packet 0 at position 26 gives
    // (182 + 90) & 0xFF = 16.
    for (; i < layout.packet_size; ++i) w.U8((p * 131 + i * 7 + 0x5A) & 0xFF);
  }
  return w.Take();
}

Bytes SimpleIndex(const FileLayout& layout) {
  Writer w;
  w.Guid(kFileId);
  // The interval is one second in 100 ns units; each packet then gets one entry of packet number p
  // and packet count 1.
  w.U64(10'000'000);  // one entry per second
  w.U32(1);           // Maximum Packet Count
  w.U32(layout.packet_count);
  for (std::uint32_t p = 0; p < layout.packet_count; ++p) {
    w.U32(p);
    w.U16(1);
  }
  return Object(guid_text::kSimpleIndex, w.Take());
}

}  // namespace

asf::Guid GuidFromText(std::string_view text) {
  // 8-4-4-4-12 hex digits; the first three groups are little-endian on disk.
  if (text.size() != 36) throw std::invalid_argument("GUID text must be 36 characters");
  std::array<std::uint8_t, 16> in_text_order{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    // Each pair of hex digits becomes one byte; hyphens are skipped wherever they appear, and a
    // seventeenth byte or a lone trailing digit is rejected.
    if (n == 16 || i + 1 >= text.size()) throw std::invalid_argument("malformed GUID text");
    in_text_order[n++] = static_cast<std::uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1]));
    i += 2;
  }
  if (n != 16) throw std::invalid_argument("malformed GUID text");
  // Reverses the first four bytes and swaps each of the next two pairs: text
  // 00112233-4455-6677-... gives 33 22 11 00 55 44 77 66, then the last eight bytes unchanged.
  constexpr std::array<std::size_t, 16> kDiskOrder{3, 2, 1, 0, 5, 4, 7, 6,
                                                   8, 9, 10, 11, 12, 13, 14, 15};
  asf::Guid guid;
  for (std::size_t i = 0; i < 16; ++i) guid.bytes[i] = in_text_order[kDiskOrder[i]];
  return guid;
}

Bytes Utf16(std::u16string_view text, bool null_terminated) {
  Bytes out;
  for (char16_t unit : text) {
    // Low byte first for each code unit; surrogate pairs pass through as two units with no
    // conversion.
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // Two zero bytes form one null code unit; ContentFields, StringDescriptor and StringRecord all
  // take this default.
  if (null_terminated) out.insert(out.end(), {0, 0});
  return out;
}

std::array<Bytes, 5> ContentFields(std::u16string_view title, std::u16string_view author,
                                   std::u16string_view copyright,
                                   std::u16string_view description, std::u16string_view rating) {
  // Each field keeps its null, so an empty string becomes the two bytes 00 00.
  return {Utf16(title), Utf16(author), Utf16(copyright), Utf16(description), Utf16(rating)};
}

asf::ContentDescriptor StringDescriptor(std::u16string_view name, std::u16string_view value) {
  // Type 0 with name and value null-terminated; a value of u"x" becomes 78 00 00 00.
  return {Utf16(name), 0, Utf16(value)};
}

asf::MetadataRecord StringRecord(std::u16string_view name, std::u16string_view value,
                                 std::uint16_t stream_number) {
  // Language index 0 and type 0, with the stream number as given.
  return {0, stream_number, Utf16(name), 0, Utf16(value)};
}

Bytes BuildFile(const FileLayout& layout) {
  std::vector<Bytes> children;
  // Base order is File Properties, Stream Properties, then the optional Header Extension, Extended
  // Content and Padding. Content Description, Signature and each paddings_at entry are then
  // inserted in that order, each at an index clamped to the current count, so later inserts shift
  // earlier ones.
  children.push_back(FileProperties(layout));
  children.push_back(StreamProperties());
  if (layout.header_extension) children.push_back(HeaderExtension(layout));
  if (layout.extended_content) children.push_back(ExtendedContent(*layout.extended_content));
  if (layout.top_padding_size) children.push_back(PaddingObject(*layout.top_padding_size));
  if (layout.content_description) {
    // With the default three base children, position 5 clamps to 3 and puts it last, and position
    // 0 puts it first.
    const std::size_t at = std::min(layout.content_description_position, children.size());
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at),
                    ContentDescription(*layout.content_description));
  }
  if (layout.signature_position) {
    const std::size_t at = std::min(*layout.signature_position, children.size());
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), DigitalSignature());
  }
  for (const auto& [index, size] : layout.paddings_at) {
    const std::size_t at = std::min(index, children.size());
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), PaddingObject(size));
  }

  // 30 = 16 GUID + 8 size + 4 object count + 2 reserved bytes.
  std::uint64_t header_size = 30;
  for (const Bytes& child : children) header_size += child.size();
  Writer w;
  w.Guid(guid_text::kHeader);
  w.U64(header_size);
  // A test can override the count so that it disagrees with the children actually written.
  w.U32(layout.header_object_count.value_or(children.size()));
  // Reserved1 is always 1; Reserved2 comes from the layout, 2 by default.
  w.U8(1);
  w.U8(layout.reserved2);
  for (const Bytes& child : children) w.Raw(child);
  w.Raw(DataObject(layout));
  if (layout.simple_index) w.Raw(SimpleIndex(layout));
  Bytes file = w.Take();

  // File Size is known only after the Data object and index are appended. File Properties is
  // always a child, so the search finds it, and File Size sits 40 bytes into it.
  const std::size_t file_properties = *FindGuid(file, guid_text::kFileProperties);
  PutLe(file, file_properties + 40, 8, layout.file_size_field.value_or(file.size()));
  return file;
}

asf::Header ParseFile(const Bytes& file) {
  const std::span<const std::uint8_t> all(file);
  // Reads the header size from at most kHeaderPrefixSize leading bytes, then passes ParseHeader
  // the header plus the Data object's fixed part, clipped to the file's length, along with the
  // full file length.
  const std::uint64_t header_size =
      asf::ReadHeaderSize(all.first(std::min(file.size(), asf::kHeaderPrefixSize)), file.size());
  return asf::ParseHeader(all.first(std::min(header_size + asf::kDataPrefixSize, all.size())),
                          file.size());
}

std::uint64_t GetLe(const Bytes& bytes, std::size_t offset, std::size_t width) {
  // offset is compared with the size before the subtraction, so bytes.size() - offset cannot wrap.
  if (width > 8 || offset > bytes.size() || bytes.size() - offset < width) {
    throw std::out_of_range("little-endian field out of range");
  }
  std::uint64_t value = 0;
  // Low byte first: bytes 34 12 at width 2 read as 0x1234.
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

void PutLe(Bytes& bytes, std::size_t offset, std::size_t width, std::uint64_t value) {
  if (width > 8 || offset > bytes.size() || bytes.size() - offset < width) {
    throw std::out_of_range("little-endian field out of range");
  }
  // Bits above the width are dropped, as in Writer.
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<std::size_t> FindGuid(const Bytes& bytes, std::string_view guid_text,
                                     std::size_t from) {
  const asf::Guid guid = GuidFromText(guid_text);
  // A start past the end returns nullopt instead of forming an iterator beyond end().
  if (from > bytes.size()) return std::nullopt;
  // A plain byte search that ignores object boundaries, so a match may lie inside another object's
  // body.
  const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                              guid.bytes.begin(), guid.bytes.end());
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin());
}

// Throws std::out_of_range through GetLe when the file is shorter than 24 bytes.
std::uint64_t HeaderSizeOf(const Bytes& file) { return GetLe(file, 16, 8); }

std::optional<std::size_t> FindChild(const Bytes& file, std::string_view guid_text) {
  const asf::Guid guid = GuidFromText(guid_text);
  const std::uint64_t header_size = HeaderSizeOf(file);
  // Walks from the first child at offset 30 while a whole 24-byte prefix fits in the declared
  // header and the header fits in the file; a header larger than the file finds nothing.
  for (std::uint64_t at = 30; at + 24 <= header_size && header_size <= file.size();) {
    if (std::equal(guid.bytes.begin(), guid.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) {
      return static_cast<std::size_t>(at);
    }
    const std::uint64_t size = GetLe(file, at + 16, 8);
    // A size below 24 would not move past the prefix, so the walk stops rather than loop; larger
    // sizes jump straight to the next child.
    if (size < 24) break;
    at += size;
  }
  return std::nullopt;
}

std::optional<std::size_t> RepeatChild(Bytes& file, std::string_view guid_text) {
  const auto at = FindChild(file, guid_text);
  if (!at) return std::nullopt;
  const std::size_t size = GetLe(file, *at + 16, 8);
  // The copy is taken before inserting because the insert invalidates iterators into file.
  const Bytes copy(file.begin() + static_cast<std::ptrdiff_t>(*at),
                   file.begin() + static_cast<std::ptrdiff_t>(*at + size));
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(*at + size), copy.begin(), copy.end());
  // Only the Header's size and object count grow; other fields, such as File Properties' File
  // Size, keep their values.
  PutLe(file, 16, 8, HeaderSizeOf(file) + size);
  PutLe(file, 24, 4, GetLe(file, 24, 4) + 1);
  return *at + size;
}

bool CutShort(const Bytes& file) {
  const std::uint64_t header_size = HeaderSizeOf(file);
  // Too short to hold the Data object's GUID and size, so its declared end cannot be read.
  if (file.size() < header_size + 24) return true;
  const std::uint64_t data_size = GetLe(file, header_size + 16, 8);
  // For example, with header 400, file 1000 and Data size 700, 700 > 600, so the file is cut
  // short.
  return data_size < 50 || data_size > file.size() - header_size;
}

std::uint64_t FileSizeAfterRetitling(const Bytes& original, const Bytes& retitled) {
  const auto file_properties = FindChild(original, guid_text::kFileProperties);
  if (!file_properties) throw std::invalid_argument("no File Properties object");
  const std::uint64_t stored = GetLe(original, *file_properties + 40, 8);
  // The stored value is kept only for a cut-short original whose File Size exceeded its length and
  // fits in a signed 64-bit value; otherwise the answer is the retitled file's own length.
  if (!CutShort(original) || stored <= original.size() || stored > (1ull << 63) - 1) {
    return retitled.size();
  }
  // For example, stored 5000 with a header grown from 400 to 460 gives 5060.
  return stored + HeaderSizeOf(retitled) - HeaderSizeOf(original);
}

std::filesystem::path CorpusDir() {
  const char* given = std::getenv("ASFTITLE_CORPUS_DIR");
  // The ASFTITLE_CORPUS_DIR macro supplies the build-time fallback.
  return std::filesystem::path(given != nullptr ? given : ASFTITLE_CORPUS_DIR);
}

std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // The error_code overloads keep filesystem failures from throwing; an unreadable folder counts
  // as absent.
  if (!std::filesystem::is_directory(CorpusDir(), error)) {
    // Else every loop over the real files would shrink to ffmpeg's, unseen.
    if (InCi()) {
      throw std::runtime_error("no sample folder at " + CorpusDir().string() +
                               ": under CI=true it must be there (ASFTITLE_CORPUS_DIR)");
    }
    return files;
  }
  for (const auto& entry : std::filesystem::directory_iterator(CorpusDir(), error)) {
    std::string extension = entry.path().extension().string();
    // Lower-cased so that .WMA and .Asf match too.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (entry.is_regular_file(error) &&
        (extension == ".wma" || extension == ".wmv" || extension == ".asf")) {
      files.push_back(entry.path());
    }
  }
  // Sorted for a stable order, since directory iteration order is unspecified.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace asftest
