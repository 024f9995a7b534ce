// The ASF Header object as a model that can be edited and rendered back.
//
// Objects we edit are parsed into typed bodies; everything else keeps its
// exact bytes. Derived fields (object sizes, child count, Header Extension
// data size, File Properties' File Size) are not rendered as stored:
// RenderHeader() computes them.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace asf {

using Bytes = std::vector<std::uint8_t>;

// A GUID in its on-disk byte order.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

namespace guids {
extern const Guid kHeader, kData, kFileProperties, kStreamProperties, kHeaderExtension,
    kContentDescription, kExtendedContentDescription, kMetadata, kMetadataLibrary, kPadding,
    kDigitalSignature;
}  // namespace guids

// A file that is not ASF, or whose header is malformed. Names the field and
// the absolute offset where the file went wrong.
class FormatError : public std::runtime_error {
 public:
  enum class Kind {
    kNotAsf,             // no Header object at offset 0
    kMalformed,          // a size, count or length that does not hold
    kNoDataObject,       // the Data object does not follow the header
    kNoFileProperties,   // the header has no File Properties object
  };
  FormatError(Kind kind, std::uint64_t offset, const std::string& message)
      : std::runtime_error(OffsetText(offset) + message), kind_(kind), offset_(offset) {}
  Kind kind() const { return kind_; }
  std::uint64_t offset() const { return offset_; }

 private:
  // "offset 0x1a2: ", which every message starts with.
  static std::string OffsetText(std::uint64_t offset) {
    char hex[16];
    const char* end = std::to_chars(hex, hex + sizeof hex, offset, 16).ptr;
    return "offset 0x" + std::string(hex, static_cast<std::size_t>(end - hex)) + ": ";
  }

  Kind kind_;
  std::uint64_t offset_;
};

// An edit that would make a size or a count outgrow its field, or the header
// outgrow the format's limits: refused, so that nothing is written that a
// reader would refuse or cut.
class TooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// On-disk value type codes (they differ from the runtime's numbering).
enum class ValueType : std::uint16_t {
  kString = 0, kBytes = 1, kBool = 2, kDword = 3, kQword = 4, kWord = 5, kGuid = 6,
};

struct FileProperties {
  static constexpr std::size_t kFileSizeAt = 16;  // File Size, a QWORD, in the body
  Bytes body;  // the bytes after the object's GUID and size (80 or more), as read
  std::uint64_t file_size() const;  // File Size as stored
  bool broadcast() const;           // the Broadcast flag: File Size is not valid
  friend bool operator==(const FileProperties&, const FileProperties&) = default;
};

struct ContentDescription {
  enum Field { kTitle, kAuthor, kCopyright, kDescription, kRating };
  std::array<Bytes, 5> fields;  // UTF-16LE as stored, lengths as stored
  Bytes trailing;               // bytes after the fields inside the object
  friend bool operator==(const ContentDescription&, const ContentDescription&) = default;
};

struct ContentDescriptor {
  Bytes name;  // UTF-16LE as stored, terminating null included when present
  std::uint16_t type = 0;
  Bytes value;
  friend bool operator==(const ContentDescriptor&, const ContentDescriptor&) = default;
};

struct ExtendedContentDescription {
  std::vector<ContentDescriptor> descriptors;
  Bytes trailing;
  friend bool operator==(const ExtendedContentDescription&,
                         const ExtendedContentDescription&) = default;
};

// A record of the Metadata or the Metadata Library object.
struct MetadataRecord {
  std::uint16_t language_index = 0;  // Reserved (0) in the Metadata object
  std::uint16_t stream_number = 0;
  Bytes name;
  std::uint16_t type = 0;
  Bytes value;
  friend bool operator==(const MetadataRecord&, const MetadataRecord&) = default;
};

struct MetadataRecords {  // body of both Metadata and Metadata Library
  std::vector<MetadataRecord> records;
  Bytes trailing;
  friend bool operator==(const MetadataRecords&, const MetadataRecords&) = default;
};

struct Padding {
  Bytes body;  // the bytes after GUID and size; rendered size = 24 + body.size()
  friend bool operator==(const Padding&, const Padding&) = default;
};

struct Opaque {
  // The bytes after GUID and size, kept verbatim: a view of the bytes the
  // header was parsed from, so that a header of megabytes of cover art is
  // held once.
  std::span<const std::uint8_t> body;
  friend bool operator==(const Opaque& a, const Opaque& b) {
    return std::ranges::equal(a.body, b.body);
  }
};


struct Object;

// Each of the three keeps what the parser learnt of it that a render does not
// write (where it was read, a count or size stored wrong) for the editor to
// plan a write by. That is no part of its value: two models that render
// alike are equal, however they were read.

struct HeaderExtension {
  Bytes reserved;                // Reserved Field 1 and 2: 18 bytes as read
  std::vector<Object> children;  // never a HeaderExtension
  // Header Extension Data Size as stored, which a render writes true.
  std::uint32_t stored_data_size = 0;
  friend bool operator==(const HeaderExtension&, const HeaderExtension&);
};

struct Object {
  Guid id;
  std::variant<Opaque, FileProperties, ContentDescription, ExtendedContentDescription,
               MetadataRecords, Padding, HeaderExtension>
      body;
  // Its index in the list that held it (the Header's children or the Header
  // Extension's) when the header was parsed; none for an object an edit adds.
  std::optional<std::size_t> read_index = std::nullopt;
  friend bool operator==(const Object& a, const Object& b) {
    return a.id == b.id && a.body == b.body;
  }
};

struct Header {
  std::array<std::uint8_t, 2> reserved{};  // Reserved1 and Reserved2 as read
  std::vector<Object> children;            // the Header's children in file order
  // Number of Header Objects as stored, which a render writes true.
  std::uint32_t stored_object_count = 0;
  friend bool operator==(const Header& a, const Header& b) {
    return a.reserved == b.reserved && a.children == b.children;
  }
};

// Bytes of a header from `begin` up to `end`.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Every object's GUID and Object Size, which counts them too.
inline constexpr std::size_t kObjectPrefixSize = 24;
// Where an object's Object Size lies: after its GUID.
inline constexpr std::size_t kObjectSizeOffset = 16;
// The smallest prefix of a file that tells the Header object's size.
inline constexpr std::size_t kHeaderPrefixSize = 30;
// Where the Header's Number of Header Objects (a DWORD) lies.
inline constexpr std::size_t kObjectCountOffset = 24;
inline constexpr std::size_t kObjectCountEnd = kObjectCountOffset + 4;
// Where File Properties' File Size (a QWORD) lies, from the object's start.
inline constexpr std::size_t kFileSizeOffset = kObjectPrefixSize + FileProperties::kFileSizeAt;
inline constexpr std::size_t kFileSizeEnd = kFileSizeOffset + 8;
// The Header Extension's fixed part, before its children.
inline constexpr std::size_t kHeaderExtensionPrefixSize = 46;
// The Data object's fixed part, which follows the header unless the file
// ends sooner.
inline constexpr std::size_t kDataPrefixSize = 50;
// The largest Header object the format allows. No real writer makes one
// this large: a file that claims more is refused before anything is
// allocated for it, and no edit writes one.
inline constexpr std::uint64_t kMaxHeaderSize = 256u << 20;
// The most objects the Header, or the Header Extension, may hold. Real
// files have a few dozen; the model takes several times an object's 24
// bytes on disk, so a header of tiny objects is refused rather than parsed
// into gigabytes. ParseHeader refuses more (kMalformed), RenderHeader too
// (TooLargeError), so no edit writes a header that would be refused.
inline constexpr std::size_t kMaxObjects = 4096;

// Reads the Header object's declared size from the first kHeaderPrefixSize
// bytes of a file of file_size bytes, after checking that the header fits in
// the file. Throws FormatError.
std::uint64_t ReadHeaderSize(std::span<const std::uint8_t> prefix, std::uint64_t file_size);

// Parses the Header object, whose opaque objects are views of `bytes`: they
// must outlive the model. `bytes` holds the file's first header_size bytes
// and the kDataPrefixSize after them (fewer where the file ends sooner), so
// that the Data object that must follow is checked too; its size is not, as
// a file cut short or still being written is retitled like any other.
// Throws FormatError.
Header ParseHeader(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// Whether the file holds the whole Data object that follows its header:
// false where the file ends before the Data object's declared end, or that
// size is unknown (0) or below the Data object's fixed part. `after_header`
// holds the bytes ParseHeader was given after the header; the file has
// `bytes_after_header` in all.
bool HoldsWholeDataObject(std::span<const std::uint8_t> after_header,
                          std::uint64_t bytes_after_header);

// The size of the Header object, or of one object in it, as RenderHeader()
// would write it.
std::uint64_t RenderedSize(const Header& header);
std::uint64_t RenderedSize(const Object& object);

// The Header object's bytes. With bytes_after_header, File Properties' File
// Size becomes the size of the whole file so written (unless the Broadcast
// flag marks it invalid); without, the stored File Size is kept, so an
// unchanged model renders to exactly the bytes it was parsed from.
Bytes RenderHeader(const Header& header, std::optional<std::uint64_t> bytes_after_header);

// For a write in place over `as_read`, the header's bytes as the file holds
// them: the bytes of `window` that RenderHeader would write, each other
// byte it would write compared with `as_read` instead of kept. None when
// one of those differs, or the header renders to another size. The bytes
// of an opaque object left at its place are its own view of `as_read`, so
// a header of megabytes of cover art is neither copied nor compared.
std::optional<Bytes> RenderWindow(const Header& header,
                                  std::optional<std::uint64_t> bytes_after_header,
                                  std::span<const std::uint8_t> as_read, ByteRange window);

}  // namespace asf
