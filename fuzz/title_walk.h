// The fuzz targets' own reading of a file's header, apart from the asf
// library: a walk of the objects by their declared sizes that finds every
// copy of the title (the Content Description's title; Extended Content
// Description descriptors and, inside the Header Extension, Metadata and
// Metadata Library records of any stream, named "title" in any case, of
// string type), the ID3v2 tags kept in byte-array descriptors named "ID3",
// and the range a Digital Signature covers. It checks only what it needs to
// follow the bytes. ReadId3 reads such a tag's frames, and tells whether the
// tag may be rewritten.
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
  std::vector<TitleCopy> id3_tags;  // the descriptors' values, in file order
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

// Whether `name`, up to its first null unit, is `text`: in any case, or
// in that case only.
inline bool NameIs(const Bytes& name, std::string_view text, bool any_case) {
  std::size_t units = 0;
  while (units < name.size() / 2 && (name[2 * units] | name[2 * units + 1]) != 0) ++units;
  if (units != text.size()) return false;
  for (std::size_t i = 0; i < units; ++i) {
    const auto low = static_cast<std::uint8_t>(any_case ? name[2 * i] | 0x20 : name[2 * i]);
    if (name[2 * i + 1] != 0 || low != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}
inline bool NamesTitle(const Bytes& name) { return NameIs(name, "title", true); }
inline bool NamesId3(const Bytes& name) { return NameIs(name, "ID3", false); }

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
        body.Le(2);  // stream number: a record of any stream is a copy
        const std::uint64_t name_length = body.Le(2);
        const std::uint64_t type = body.Le(2);
        const std::uint64_t value_length = body.Le(4);
        const Bytes name = body.Take(name_length);
        Bytes value = body.Take(value_length);
        if (body.ok && type == 0 && walk_detail::NamesTitle(name)) {
          walk.copies.push_back({std::move(value), start, end});
        }
      } else {
        const Bytes name = body.Take(body.Le(2));
        const std::uint64_t type = body.Le(2);
        Bytes value = body.Take(body.Le(2));
        if (body.ok && type == 0 && walk_detail::NamesTitle(name)) {
          walk.copies.push_back({std::move(value), start, end});
        } else if (body.ok && type == 1 && walk_detail::NamesId3(name)) {
          walk.id3_tags.push_back({std::move(value), start, end});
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

// An ID3v2 tag as the walk reads it.
struct Id3View {
  // Whether the tag may be rewritten: it parses (header, syncsafe sizes,
  // frames within the tag, a footer where flagged), its header has no
  // unsynchronisation, 2.2 compression, unknown flag, CRC or restrictions,
  // and it has title frames, none compressed, encrypted, unsynchronised or
  // read-only. The rest holds only for such a tag.
  bool editable = false;
  std::uint8_t version = 0;
  std::vector<Bytes> title_payloads;  // each title frame's data, after any group or length
  std::vector<std::size_t> title_frame_overhead;  // its header, and group byte if any
  std::size_t title_frames_size = 0;  // the title frames' whole sizes, added
  std::vector<Bytes> other_frames;    // every other frame, whole, in order
  std::size_t frames_size = 0;        // from the tag header's end to the padding
  std::size_t padding = 0;
  Bytes after;  // what follows the tag (and its footer) in the value
};

namespace walk_detail {
inline std::uint64_t Be(const Bytes& b, std::size_t at, int width, bool syncsafe, bool& ok) {
  if (at + static_cast<std::size_t>(width) > b.size()) {
    ok = false;
    return 0;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    const std::uint8_t byte = b[at + static_cast<std::size_t>(i)];
    if (syncsafe && byte >= 0x80) ok = false;
    value = value << (syncsafe ? 7 : 8) | byte;
  }
  return value;
}
}  // namespace walk_detail

inline Id3View ReadId3(const Bytes& tag) {
  using walk_detail::Be;
  Id3View view;
  bool ok = true;
  if (tag.size() < 10 || tag[0] != 'I' || tag[1] != 'D' || tag[2] != '3') return view;
  view.version = tag[3];
  const std::uint8_t flags = tag[5];
  const std::size_t size = static_cast<std::size_t>(Be(tag, 6, 4, true, ok));
  if (!ok || view.version < 2 || view.version > 4 || 10 + size > tag.size()) return view;
  const std::size_t end = 10 + size;
  const bool footer = view.version == 4 && (flags & 0x10) != 0;
  if (footer) {
    if (end + 10 > tag.size() || tag[end] != '3' || tag[end + 1] != 'D' || tag[end + 2] != 'I' ||
        !std::equal(tag.begin() + 3, tag.begin() + 10, tag.begin() + static_cast<std::ptrdiff_t>(end + 3))) {
      return view;
    }
  }
  // Extended header, experimental, footer: no other flag may be set.
  const std::uint8_t known = view.version == 2 ? 0x00 : view.version == 3 ? 0x60 : 0x70;
  if ((flags & ~known) != 0) return view;
  std::size_t at = 10;
  if (view.version > 2 && (flags & 0x40) != 0) {
    if (view.version == 3) {
      if (Be(tag, at, 4, false, ok) != 6 || (Be(tag, at + 4, 2, false, ok) & 0x8000) != 0) return view;
      at += 10;
    } else {
      const std::size_t length = static_cast<std::size_t>(Be(tag, at, 4, true, ok));
      if (!ok || length < 6 || at + 6 > end || tag[at + 4] != 1 || (tag[at + 5] & 0x30) != 0) return view;
      at += length;
    }
    if (!ok || at > end) return view;
  }
  const std::size_t id_size = view.version == 2 ? 3 : 4;
  const std::size_t header_size = view.version == 2 ? 6 : 10;
  while (at < end && tag[at] != 0) {
    if (at + header_size > end) return view;
    for (std::size_t i = 0; i < id_size; ++i) {
      const std::uint8_t c = tag[at + i];
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return view;
    }
    const std::size_t frame_size = static_cast<std::size_t>(
        view.version == 2 ? Be(tag, at + 3, 3, false, ok) : Be(tag, at + 4, 4, view.version == 4, ok));
    if (!ok || at + header_size + frame_size > end) return view;
    const Bytes whole(tag.begin() + static_cast<std::ptrdiff_t>(at),
                      tag.begin() + static_cast<std::ptrdiff_t>(at + header_size + frame_size));
    const bool title = std::string_view(reinterpret_cast<const char*>(whole.data()), id_size) ==
                       (view.version == 2 ? "TT2" : "TIT2");
    if (title) {
      const std::uint8_t status = view.version == 2 ? 0 : whole[8];
      const std::uint8_t format = view.version == 2 ? 0 : whole[9];
      std::size_t skip = 0;
      if (view.version == 3) {
        if ((status & 0x20) != 0 || (format & 0xC0) != 0) return view;
        skip = (format & 0x20) != 0 ? 1 : 0;
      } else if (view.version == 4) {
        if ((status & 0x10) != 0 || (format & 0x0E) != 0) return view;
        skip = (format & 0x40) != 0 ? 1 : 0;
        if ((format & 0x01) != 0) {
          Be(whole, header_size + skip, 4, true, ok);
          if (!ok) return view;
          skip += 4;
        }
      }
      if (skip > frame_size) return view;
      view.title_payloads.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(header_size + skip),
                                       whole.end());
      view.title_frame_overhead.push_back(header_size + (skip == 1 || skip == 5 ? 1 : 0));
      view.title_frames_size += whole.size();
    } else {
      view.other_frames.push_back(whole);
    }
    at += whole.size();
  }
  view.frames_size = at - 10;
  view.padding = end - at;
  view.after.assign(tag.begin() + static_cast<std::ptrdiff_t>(end + (footer ? 10 : 0)), tag.end());
  view.editable = !view.title_payloads.empty();
  return view;
}

// The title frame data a rewrite of a tag of `version` holds for `title`:
// UTF-16LE with a byte-order mark, or UTF-8 in version 2.4.
inline Bytes Id3TitlePayload(std::uint8_t version, std::u16string_view title) {
  Bytes payload;
  if (version != 4) {
    payload = {1, 0xFF, 0xFE};
    for (const char16_t unit : title) {
      payload.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      payload.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return payload;
  }
  payload = {3};
  for (std::size_t i = 0; i < title.size(); ++i) {
    char32_t c = title[i];
    const bool high = c >= 0xD800 && c < 0xDC00;
    if (high && i + 1 < title.size() && title[i + 1] >= 0xDC00 && title[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (title[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      payload.push_back(static_cast<std::uint8_t>(c));
    } else if (c < 0x800) {
      payload.push_back(static_cast<std::uint8_t>(0xC0 | c >> 6));
      payload.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      payload.push_back(static_cast<std::uint8_t>(0xE0 | c >> 12));
      payload.push_back(static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)));
      payload.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else {
      payload.push_back(static_cast<std::uint8_t>(0xF0 | c >> 18));
      payload.push_back(static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F)));
      payload.push_back(static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)));
      payload.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return payload;
}

// The size of an editable tag's value once its title frames hold `payload`:
// the zeros that open the padding take the change where there are any and
// they suffice; otherwise they go and the tag takes the rest. Whatever
// follows those zeros keeps its bytes, behind one zero.
inline std::size_t Id3RewrittenSize(const Bytes& tag, const Id3View& view, const Bytes& payload) {
  std::size_t frames = view.frames_size - view.title_frames_size;
  for (const std::size_t overhead : view.title_frame_overhead) frames += overhead + payload.size();
  const auto padding = tag.begin() + static_cast<std::ptrdiff_t>(10 + view.frames_size);
  const auto zeros_end = std::find_if(padding, padding + static_cast<std::ptrdiff_t>(view.padding),
                                      [](std::uint8_t b) { return b != 0; });
  const auto zeros = static_cast<std::size_t>(zeros_end - padding);
  const std::size_t behind_zeros = view.padding - zeros;
  const std::size_t zeros_kept = behind_zeros > 0 ? 1 : 0;
  if (zeros > 0 && frames + zeros_kept <= view.frames_size + zeros) return tag.size();
  return tag.size() - view.frames_size - view.padding + frames + zeros_kept + behind_zeros;
}

}  // namespace fuzz
