// Test support: small synthetic ASF files built byte by byte, byte helpers,
// and access to the folder of real sample files.
//
// The builder writes every field itself (it does not go through the asf
// library's renderer), so a test that parses a built file checks the library
// against an independent encoder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "header.h"

namespace asftest {

using asf::Bytes;

// The GUID whose text form is "75B22630-668E-11CF-A6D9-00AA0062CE6C", in its
// on-disk byte order (Data1..3 little-endian, Data4 as written).
asf::Guid GuidFromText(std::string_view text);

// The GUIDs the builder writes, in text form.
namespace guid_text {
inline constexpr std::string_view kHeader = "75B22630-668E-11CF-A6D9-00AA0062CE6C";
inline constexpr std::string_view kData = "75B22636-668E-11CF-A6D9-00AA0062CE6C";
inline constexpr std::string_view kSimpleIndex = "33000890-E5B1-11CF-89F4-00A0C90349CB";
inline constexpr std::string_view kFileProperties = "8CABDCA1-A947-11CF-8EE4-00C00C205365";
inline constexpr std::string_view kStreamProperties = "B7DC0791-A9B7-11CF-8EE6-00C00C205365";
inline constexpr std::string_view kHeaderExtension = "5FBF03B5-A92E-11CF-8EE3-00C00C205365";
inline constexpr std::string_view kHeaderExtensionReserved1 =
    "ABD3D211-A9BA-11CF-8EE6-00C00C205365";
inline constexpr std::string_view kContentDescription = "75B22633-668E-11CF-A6D9-00AA0062CE6C";
inline constexpr std::string_view kExtendedContentDescription =
    "D2D0A440-E307-11D2-97F0-00A0C95EA850";
inline constexpr std::string_view kMetadata = "C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA";
inline constexpr std::string_view kMetadataLibrary = "44231C94-9498-49D1-A141-1D134E457054";
inline constexpr std::string_view kLanguageList = "7C4346A9-EFE0-4BFC-B229-393EDE415C85";
inline constexpr std::string_view kPadding = "1806D474-CADF-4509-A4BA-9AABCB96AAE8";
inline constexpr std::string_view kDigitalSignature = "2211B3FC-BD23-11D2-B4B7-00A0C955FC6E";
}  // namespace guid_text

// UTF-16LE bytes of `text`, with a terminating null code unit when asked.
Bytes Utf16(std::u16string_view text, bool null_terminated = true);

// The five Content Description fields as stored: each the UTF-16LE text with
// its terminating null, or a lone null when empty (as Windows Media files
// store them). Replace single fields to make odd, empty or null-less ones.
std::array<Bytes, 5> ContentFields(std::u16string_view title, std::u16string_view author = u"",
                                   std::u16string_view copyright = u"",
                                   std::u16string_view description = u"",
                                   std::u16string_view rating = u"");

// A string-typed descriptor / record (on-disk type 0), name and value
// null-terminated.
asf::ContentDescriptor StringDescriptor(std::u16string_view name, std::u16string_view value);
asf::MetadataRecord StringRecord(std::u16string_view name, std::u16string_view value,
                                 std::uint16_t stream_number = 0);

// What goes into a synthetic file. The defaults make a small valid file:
// Header [File Properties, Stream Properties, Header Extension (empty)]
// with a Content Description titled "Title" as first child, then a Data
// object of two 256-byte packets.
struct FileLayout {
  // The five fields as raw bytes; nullopt = no Content Description object.
  std::optional<std::array<Bytes, 5>> content_description = ContentFields(u"Title");
  // Index among the Header's children (clamped to the end) at which the
  // Content Description is placed, counted after the others are laid out.
  std::size_t content_description_position = 0;

  // Extended Content Description; written when present (even when empty).
  std::optional<std::vector<asf::ContentDescriptor>> extended_content = std::nullopt;

  // Whole size (24-byte prefix included, so >= 24) of a Padding object
  // placed as the last Header child; nullopt = none.
  std::optional<std::uint64_t> top_padding_size = std::nullopt;

  // The Header Extension and what it holds, in this order: Language List,
  // Metadata, Metadata Library, Padding.
  bool header_extension = true;
  bool extension_language_list = false;  // an object the library keeps opaque
  std::optional<std::vector<asf::MetadataRecord>> metadata = std::nullopt;
  std::optional<std::vector<asf::MetadataRecord>> metadata_library = std::nullopt;
  std::optional<std::uint64_t> extension_padding_size = std::nullopt;  // whole object size

  // A Digital Signature object at this index among the Header's children
  // (clamped), placed after the Content Description; nullopt = unsigned.
  std::optional<std::size_t> signature_position = std::nullopt;

  // Padding objects of these whole sizes put at these indexes among the
  // Header's children (clamped), in turn, after every other child is placed.
  std::vector<std::pair<std::size_t, std::uint64_t>> paddings_at = {};

  // File Properties.
  bool broadcast = false;
  // Written into File Size instead of the true file size (a stale value).
  std::optional<std::uint64_t> file_size_field = std::nullopt;
  // Zero bytes after its fixed fields: an object larger than 104 bytes.
  std::size_t file_properties_extra = 0;

  // Written instead of the true values: the Header's Number of Header
  // Objects and Reserved2, and the Header Extension Data Size.
  std::optional<std::uint32_t> header_object_count = std::nullopt;
  std::uint8_t reserved2 = 2;
  std::optional<std::uint32_t> extension_data_size_field = std::nullopt;

  // Data object: packets of deterministic patterned bytes.
  std::uint32_t packet_count = 2;
  std::uint32_t packet_size = 256;
  // Written into the Data Object Size instead of the true size.
  std::optional<std::uint64_t> data_size_field = std::nullopt;

  // A Simple Index object after the Data object.
  bool simple_index = false;
};

// The file's bytes: Header, Data object, then the optional Simple Index.
Bytes BuildFile(const FileLayout& layout = {});

// Parses a whole file as a reader of files would: the header size from the
// first bytes, then exactly the header and the Data object's fixed part (as
// much of it as the file has).
// Throws asf::FormatError.
asf::Header ParseFile(const Bytes& file);
// The model's opaque objects are views of `file`, which must outlive it.
asf::Header ParseFile(Bytes&& file) = delete;

// Little-endian accessors for inspecting or corrupting built bytes in tests.
// They throw std::out_of_range when the field does not fit.
std::uint64_t GetLe(const Bytes& bytes, std::size_t offset, std::size_t width);
void PutLe(Bytes& bytes, std::size_t offset, std::size_t width, std::uint64_t value);

// Offset of the first occurrence of the GUID at or after `from`; nullopt
// when absent.
std::optional<std::size_t> FindGuid(const Bytes& bytes, std::string_view guid_text,
                                     std::size_t from = 0);

// The Header object's declared size (the QWORD at offset 16).
std::uint64_t HeaderSizeOf(const Bytes& file);

// Offset of the Header's first direct child with this GUID, walking the
// children by their declared sizes; nullopt when there is none.
std::optional<std::size_t> FindChild(const Bytes& file, std::string_view guid_text);

// Puts a copy of the Header's first direct child with this GUID right after
// it, the Header's size and count grown to hold it. The copy's offset;
// nullopt (the file unchanged) when there is no such child.
std::optional<std::size_t> RepeatChild(Bytes& file, std::string_view guid_text);

// Whether the file ends before the end its Data object declares (or that
// size is unknown, 0, or below the Data object's 50-byte fixed part).
bool CutShort(const Bytes& file);

// File Properties' File Size as a retitled file must hold it, unless the
// Broadcast flag is set: the new file's size; but for an original cut short
// whose File Size told more than it held, that size grown as the header grew.
std::uint64_t FileSizeAfterRetitling(const Bytes& original, const Bytes& retitled);

// The sample folder: the environment's ASFTITLE_CORPUS_DIR when set, else the
// one given at build time (the CMake variable of that name).
std::filesystem::path CorpusDir();
// Its *.wma, *.wmv and *.asf files, sorted; empty when the folder is absent,
// but for a run under CI=true, where it throws std::runtime_error.
std::vector<std::filesystem::path> CorpusFiles();

}  // namespace asftest

