#include <string_view>

#include "header.h"

namespace asf {
namespace {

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
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    in_text_order[n++] = static_cast<std::uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    ++i;
  }
  constexpr std::array<std::size_t, 16> kDiskOrder{3, 2, 1, 0, 5, 4, 7, 6,
                                                   8, 9, 10, 11, 12, 13, 14, 15};
  Guid guid;
  for (std::size_t i = 0; i < 16; ++i) guid.bytes[i] = in_text_order[kDiskOrder[i]];
  return guid;
}

}  // namespace

namespace guids {
const Guid kHeader = FromText("75B22630-668E-11CF-A6D9-00AA0062CE6C");
const Guid kData = FromText("75B22636-668E-11CF-A6D9-00AA0062CE6C");
const Guid kFileProperties = FromText("8CABDCA1-A947-11CF-8EE4-00C00C205365");
const Guid kStreamProperties = FromText("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
const Guid kHeaderExtension = FromText("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
const Guid kContentDescription = FromText("75B22633-668E-11CF-A6D9-00AA0062CE6C");
const Guid kExtendedContentDescription = FromText("D2D0A440-E307-11D2-97F0-00A0C95EA850");
const Guid kMetadata = FromText("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
const Guid kMetadataLibrary = FromText("44231C94-9498-49D1-A141-1D134E457054");
const Guid kPadding = FromText("1806D474-CADF-4509-A4BA-9AABCB96AAE8");
const Guid kDigitalSignature = FromText("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E");
}  // namespace guids

}  // namespace asf
