#include "title_attribute.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "id3_tag.h"
#include "text.h"
#include "walk.h"

namespace editor {
namespace {

using asf::Bytes;

// The units of a stored string up to its first null.
std::size_t TextUnits(std::span<const std::uint8_t> bytes) {
  return text::Utf16LeText(bytes).size();
}

Bytes WithOneNull(std::span<const std::uint8_t> bytes) {
  Bytes value = text::ToUtf16Le(text::Utf16LeText(bytes));
  value.insert(value.end(), {0, 0});
  return value;
}

bool NamesTitle(std::span<const std::uint8_t> name) {
  text::Utf16 units = text::Utf16LeText(name);
  for (auto& unit : units) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<text::Utf16Unit>(unit - u'A' + u'a');
  }
  return units == u"title";
}

constexpr auto kStringType = static_cast<std::uint16_t>(asf::ValueType::kString);
constexpr auto kBytesType = static_cast<std::uint16_t>(asf::ValueType::kBytes);

// The name of the descriptor some writers keep a whole ID3v2 tag in, as
// ffmpeg matches it: in this case only.
bool NamesId3(std::span<const std::uint8_t> name) { return text::Utf16LeText(name) == u"ID3"; }

// Calls visit(Bytes& value, bool file_level) for every string copy of the
// title that `object` holds outside a Content Description; a Metadata or
// Metadata Library record of a stream other than 0 is not file-level.
template <typename Object, typename Visit>
void ForEachOtherCopyIn(Object& object, Visit visit) {
  if (auto* ecd = std::get_if<asf::ExtendedContentDescription>(&object.body)) {
    for (auto& descriptor : ecd->descriptors) {
      if (descriptor.type == kStringType && NamesTitle(descriptor.name))
        visit(descriptor.value, true);
    }
  } else if (auto* metadata = std::get_if<asf::MetadataRecords>(&object.body)) {
    for (auto& record : metadata->records) {
      if (record.type == kStringType && NamesTitle(record.name)) {
        visit(record.value, record.stream_number == 0);
      }
    }
  }
}

// The same for every object of the header, in file order.
template <typename Header, typename Visit>
void ForEachOtherCopy(Header& header, Visit visit) {
  asf::ForEachObject(header, [&](auto& object, const auto&) { ForEachOtherCopyIn(object, visit); });
}

// Calls visit(Bytes& value, const asf::id3::EditableTag& tag) for every
// embedded ID3v2 tag in `object` that can be retitled safely.
template <typename Object, typename Visit>
void ForEachEditableId3TagIn(Object& object, Visit visit) {
  if (auto* ecd = std::get_if<asf::ExtendedContentDescription>(&object.body)) {
    for (auto& descriptor : ecd->descriptors) {
      if (descriptor.type != kBytesType || !NamesId3(descriptor.name)) continue;
      if (const auto tag = asf::id3::ParseEditableTag(descriptor.value))
        visit(descriptor.value, *tag);
    }
  }
}

template <typename Header, typename Visit>
void ForEachEditableId3Tag(Header& header, Visit visit) {
  asf::ForEachObject(header,
                     [&](auto& object, const auto&) { ForEachEditableId3TagIn(object, visit); });
}

// Calls visit(Bytes& title) for the title field of every Content
// Description, in file order. A header may hold more than one; readers
// differ on which they show.
template <typename Header, typename Visit>
void ForEachContentDescriptionTitle(Header& header, Visit visit) {
  for (auto& object : header.children) {
    if (auto* cd = std::get_if<asf::ContentDescription>(&object.body)) {
      visit(cd->fields[asf::ContentDescription::kTitle]);
    }
  }
}

}  // namespace

std::vector<TitleCopy> TitleCopies(const asf::Object& object) {
  // A string: the units and a terminating null.
  constexpr std::size_t kLongestString = 2 * (kLongestTitleUnits + 1);
  if (const auto* cd = std::get_if<asf::ContentDescription>(&object.body)) {
    return {{cd->fields[asf::ContentDescription::kTitle].size(), kLongestString}};
  }
  std::vector<TitleCopy> copies;
  ForEachOtherCopyIn(object, [&](const Bytes& value, bool) {
    copies.push_back({value.size(), kLongestString});
  });
  // An ID3 title frame's text after its encoding byte, with the tag's
  // padding, which takes a longer title first (counted once).
  ForEachEditableId3TagIn(object, [&](const Bytes&, const asf::id3::EditableTag& tag) {
    const std::size_t longest = asf::id3::LongestText(tag, kLongestTitleUnits);
    std::size_t padding = tag.tag_end - tag.frames_end;
    for (const asf::id3::TitleFrame& frame : tag.title_frames) {
      const std::size_t data = frame.end - frame.text_begin;
      copies.push_back({(data > 0 ? data - 1 : 0) + std::exchange(padding, 0), longest});
    }
  });
  return copies;
}

Bytes ReadTitle(const asf::Header& header) {
  std::optional<Bytes> found;
  const auto take_first_text = [&](const Bytes& value) {
    if (!found && TextUnits(value) > 0) found = WithOneNull(value);
  };
  ForEachContentDescriptionTitle(header, take_first_text);
  ForEachOtherCopy(header, [&](const Bytes& value, bool file_level) {
    if (file_level) take_first_text(value);
  });
  ForEachEditableId3Tag(header, [&](const Bytes& value, const asf::id3::EditableTag& tag) {
    take_first_text(asf::id3::TitleText(value, tag));
  });
  return found.value_or(Bytes{0, 0});
}

TitleWrite WriteTitle(asf::Header& header, std::span<const std::uint8_t> value) {
  Bytes stored(value.begin(), value.end());
  if (stored.size() % 2 != 0) return TitleWrite::kRefused;
  if (stored.size() < 2 || text::Utf16LeUnitAt(stored, stored.size() / 2 - 1) != 0) {
    stored.insert(stored.end(), {0, 0});
  }
  if (stored.size() > std::numeric_limits<std::uint16_t>::max()) return TitleWrite::kRefused;

  bool changed = false;
  if (asf::FirstChild<asf::ContentDescription>(header) == nullptr) {
    // First among the children: outside the range a Digital Signature covers.
    header.children.insert(header.children.begin(),
                           asf::Object{asf::guids::kContentDescription, asf::ContentDescription{}});
    changed = true;
  }
  // Gives `copy` the bytes of `now`, noting whether any of them changed.
  const auto store = [&](Bytes& copy, Bytes now) {
    if (copy == now) return;
    copy = std::move(now);
    changed = true;
  };
  ForEachContentDescriptionTitle(header, [&](Bytes& title) { store(title, stored); });
  ForEachOtherCopy(header, [&](Bytes& copy, bool) { store(copy, stored); });
  const auto text = std::span(stored).first(2 * TextUnits(stored));
  ForEachEditableId3Tag(header, [&](Bytes& tag_bytes, const asf::id3::EditableTag& tag) {
    Bytes retitled = asf::id3::Retitled(tag_bytes, tag, text);
    // A tag the descriptor's 16-bit length cannot hold stays as it was.
    if (retitled.size() <= std::numeric_limits<std::uint16_t>::max()) {
      store(tag_bytes, std::move(retitled));
    }
  });
  return changed ? TitleWrite::kChanged : TitleWrite::kUnchanged;
}

}  // namespace editor
