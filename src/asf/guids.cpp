// The objects the library knows: each one's GUID and name, in one table.
#include <string_view>

#include "header.h"
#include "objects.h"

namespace asf {
namespace {

// Maps one hex digit, upper or lower case, to its value.
constexpr std::uint8_t HexValue(char c) {
  return static_cast<std::uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                          : c - 'A' + 10);
}

// "75B22630-668E-11CF-A6D9-00AA0062CE6C" to on-disk order: the first three
// groups are little-endian, the last eight bytes stay as written.
constexpr Guid FromText(std::string_view text) {
  std::array<std::uint8_t, 16> in_text_order{};
  std::size_t n = 0;
  // The ++i in the body plus the loop's own step move two characters per byte, and dashes are
  // skipped, so a 36-character GUID text fills all 16 bytes.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    in_text_order[n++] = static_cast<std::uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    ++i;
  }
  // kDiskOrder[i] is the text-order byte that lands at disk byte i: the first group reversed, then
  // each 2-byte group reversed. For example, "75B22630-668E-11CF-…" starts on disk as 30 26 B2 75
  // 8E 66 CF 11.
  constexpr std::array<std::size_t, 16> kDiskOrder{3, 2, 1, 0, 5, 4, 7, 6,
                                                   8, 9, 10, 11, 12, 13, 14, 15};
  Guid guid;
  for (std::size_t i = 0; i < 16; ++i) guid.bytes[i] = in_text_order[kDiskOrder[i]];
  return guid;
}

// A name and its GUID. The table is constexpr, so IdOf can search it at compile time.
struct KnownObject {
  std::string_view name;
  Guid id;
};

// Objects the code refers to by name, and others named only in messages.
constexpr KnownObject kKnownObjects[] = {
    {"Header", FromText("75B22630-668E-11CF-A6D9-00AA0062CE6C")},
    {"Data", FromText("75B22636-668E-11CF-A6D9-00AA0062CE6C")},
    {"File Properties", FromText("8CABDCA1-A947-11CF-8EE4-00C00C205365")},
    {"Stream Properties", FromText("B7DC0791-A9B7-11CF-8EE6-00C00C205365")},
    {"Header Extension", FromText("5FBF03B5-A92E-11CF-8EE3-00C00C205365")},
    {"Content Description", FromText("75B22633-668E-11CF-A6D9-00AA0062CE6C")},
    {"Extended Content Description", FromText("D2D0A440-E307-11D2-97F0-00A0C95EA850")},
    {"Metadata", FromText("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA")},
    {"Metadata Library", FromText("44231C94-9498-49D1-A141-1D134E457054")},
    {"Padding", FromText("1806D474-CADF-4509-A4BA-9AABCB96AAE8")},
    {"Digital Signature", FromText("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E")},
    {"Codec List", FromText("86D15240-311D-11D0-A3A4-00A0C90348F6")},
    {"Stream Bitrate Properties", FromText("7BF875CE-468D-11D1-8D82-006097C9A2B2")},
    {"Marker", FromText("F487CD01-A951-11CF-8EE6-00C00C205365")},
    {"Content Encryption", FromText("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E")},
    {"Extended Content Encryption", FromText("298AE614-2622-4C17-B935-DAE07EE9289C")},
    {"Language List", FromText("7C4346A9-EFE0-4BFC-B229-393EDE415C85")},
    {"Extended Stream Properties", FromText("14E6A5CB-C672-4332-8399-A96952065B5A")},
};

// A name missing from the table stops the build.
consteval Guid IdOf(std::string_view name) {
  // IdOf is consteval, so reaching the throw makes the call not a constant expression. A misspelt
  // name therefore fails the build instead of yielding a zero GUID.
  for (const KnownObject& object : kKnownObjects) {
    if (object.name == name) return object.id;
  }
  throw "no object of this name in kKnownObjects";
}

}  // namespace

namespace guids {
// Because header.h declared these extern, these constexpr definitions keep external linkage, so
// other files see the compile-time values.
constexpr Guid kHeader = IdOf("Header");
constexpr Guid kData = IdOf("Data");
constexpr Guid kFileProperties = IdOf("File Properties");
constexpr Guid kStreamProperties = IdOf("Stream Properties");
constexpr Guid kHeaderExtension = IdOf("Header Extension");
constexpr Guid kContentDescription = IdOf("Content Description");
constexpr Guid kExtendedContentDescription = IdOf("Extended Content Description");
constexpr Guid kMetadata = IdOf("Metadata");
constexpr Guid kMetadataLibrary = IdOf("Metadata Library");
constexpr Guid kPadding = IdOf("Padding");
constexpr Guid kDigitalSignature = IdOf("Digital Signature");
}  // namespace guids

// A linear search in table order. A GUID the table lacks yields "unknown", so messages can still
// name any object.
std::string_view ObjectName(const Guid& id) {
  for (const KnownObject& object : kKnownObjects) {
    if (object.id == id) return object.name;
  }
  return "unknown";
}

}  // namespace asf
