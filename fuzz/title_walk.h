// The fuzz targets' own reading of a file's header, apart from the asf
// library: a walk of the objects by their declared sizes that finds every
// copy of the title (the Content Description's title; Extended Content
// Description descriptors and, inside the Header Extension, Metadata and
// Metadata Library records of stream 0, named "title" in any case, of string
// type) and the range a Digital Signature covers. It checks only what it
// needs to follow the bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

struct TitleCopy {
  Bytes value;               // as stored
  std::uint64_t object_start;  // the top-level object that holds it
  std::uint64_t object_end;
};

struct HeaderWalk {
  std::vector<TitleCopy> copies;
  bool has_content_description = false;
  // From the end of File Properties to the start of the Digital Signature,
  // when there is one.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> signed_range;
};

namespace walk_detail {

// A GUID's on-disk bytes from its text form: the first three groups
// little-endian, the last two as written.
inline std::array<std::uint8_t, 16> Guid(std::string_view text) {
  const auto hex = [&text](std::size_t at) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    return static_cast<std::uint8_t>(digit(text[at]) << 4 | digit(text[at + 1]));
  };
  return {hex(6),  hex(4),  hex(2),  hex(0),  hex(11), hex(9),  hex(16), hex(14),
          hex(19), hex(21), hex(24), hex(26), hex(28), hex(30), hex(32), hex(34)};
}

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::uint64_t at;
  std::uint64_t end;
  bool ok = true;
  std::uint64_t Le(int width) {
    if (!ok || end - at < static_cast<std::uint64_t>(width)) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::uint64_t>(i)];
    at += static_cast<std::uint64_t>(width);
    return value;
  }
  Bytes Take(std::uint64_t count) {
    if (!ok || end - at < count) {
      ok = false;
      return {};
    }
    Bytes taken(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
    at += count;
    return taken;
  }
  bool Is(std::uint64_t offset, const std::array<std::uint8_t, 16>& guid) const {
    for (std::size_t i = 0; i < 16; ++i) {
      if (bytes[offset + i] != guid[i]) return false;
    }
    return true;
  }
};

// "title" in any case, up to the first null unit.
inline bool NamesTitle(const Bytes& name) {
  constexpr std::string_view kTitle = "title";
  std::size_t units = 0;
  while (units < name.size() / 2 && (name[2 * units] | name[2 * units + 1]) != 0) ++units;
  if (units != kTitle.size()) return false;
  for (std::size_t i = 0; i < units; ++i) {
    if (name[2 * i + 1] != 0 || (name[2 * i] | 0x20) != kTitle[i]) return false;
  }
  return true;
}

}  // namespace walk_detail

// Walks the header at the start of `file`; nothing when its bytes cannot be
// followed.
inline std::optional<HeaderWalk> WalkHeader(std::span<const std::uint8_t> file) {
  using walk_detail::Guid;
  static const auto kHeader = Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
  static const auto kFileProperties = Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
  static const auto kContentDescription = Guid("75B22633-668E-11CF-A6D9-00AA0062CE6C");
  static const auto kExtendedContent = Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
  static const auto kHeaderExtension = Guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
  static const auto kMetadata = Guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
  static const auto kMetadataLibrary = Guid("44231C94-9498-49D1-A141-1D134E457054");
  static const auto kDigitalSignature = Guid("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E");

  walk_detail::Reader top{file, 0, file.size()};
  if (file.size() < 30 || !top.Is(0, kHeader)) return std::nullopt;
  top.at = 16;
  const std::uint64_t header_size = top.Le(8);
  if (header_size < 30 || header_size > file.size()) return std::nullopt;
  top.at = 30;
  top.end = header_size;

  HeaderWalk walk;
  std::optional<std::uint64_t> file_properties_end;
  std::optional<std::uint64_t> signature_start;
  // Reads one object's GUID and size; the object's reader, or nothing.
  const auto next_object = [](walk_detail::Reader& parent) -> std::optional<walk_detail::Reader> {
    const std::uint64_t start = parent.at;
    parent.Le(8);
    parent.Le(8);
    const std::uint64_t size = parent.Le(8);
    if (!parent.ok || size < 24 || size - 24 > parent.end - parent.at) return std::nullopt;
    walk_detail::Reader body{parent.bytes, parent.at, start + size};
    parent.at = start + size;
    return body;
  };
  const auto records = [&walk](walk_detail::Reader body, bool metadata, std::uint64_t start,
                               std::uint64_t end) {
    const std::uint64_t count = body.Le(2);
    for (std::uint64_t i = 0; i < count && body.ok; ++i) {
      if (metadata) {
        body.Le(2);  // language index / reserved
        const std::uint64_t stream = body.Le(2);
        const std::uint64_t name_length = body.Le(2);
        const std::uint64_t type = body.Le(2);
        const std::uint64_t value_length = body.Le(4);
        const Bytes name = body.Take(name_length);
        Bytes value = body.Take(value_length);
        if (body.ok && stream == 0 && type == 0 && walk_detail::NamesTitle(name)) {
          walk.copies.push_back({std::move(value), start, end});
        }
      } else {
        const Bytes name = body.Take(body.Le(2));
        const std::uint64_t type = body.Le(2);
        Bytes value = body.Take(body.Le(2));
        if (body.ok && type == 0 && walk_detail::NamesTitle(name)) {
          walk.copies.push_back({std::move(value), start, end});
        }
      }
    }
    return body.ok;
  };

  while (top.at < top.end) {
    const std::uint64_t start = top.at;
    std::optional<walk_detail::Reader> body = next_object(top);
    if (!body) return std::nullopt;
    const std::uint64_t end = body->end;
    if (top.Is(start, kFileProperties) && !file_properties_end) file_properties_end = end;
    if (top.Is(start, kDigitalSignature) && !signature_start) signature_start = start;
    if (top.Is(start, kContentDescription)) {
      walk.has_content_description = true;
      const std::uint64_t title_length = body->Le(2);
      body->Le(8);  // the other four lengths
      Bytes title = body->Take(title_length);
      if (!body->ok) return std::nullopt;
      walk.copies.push_back({std::move(title), start, end});
    } else if (top.Is(start, kExtendedContent)) {
      if (!records(*body, false, start, end)) return std::nullopt;
    } else if (top.Is(start, kHeaderExtension)) {
      body->Take(18);
      // Data Size is not trusted: the object's own size bounds the children,
      // as readers walk them (an unchanged file keeps a Data Size that is off).
      body->Le(4);
      if (!body->ok) return std::nullopt;
      while (body->at < body->end) {
        const std::uint64_t child = body->at;
        std::optional<walk_detail::Reader> child_body = next_object(*body);
        if (!child_body) return std::nullopt;
        const bool metadata = body->Is(child, kMetadata) || body->Is(child, kMetadataLibrary);
        if (metadata && !records(*child_body, true, start, end)) return std::nullopt;
      }
    }
  }
  if (signature_start) {
    const std::uint64_t begin = file_properties_end.value_or(30);
    walk.signed_range = {begin, std::max(begin, *signature_start)};
  }
  return walk;
}

}  // namespace fuzz
