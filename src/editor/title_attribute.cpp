#include "title_attribute.h"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include "walk.h"

namespace editor {
namespace {

using asf::Bytes;

char16_t UnitAt(std::span<const std::uint8_t> bytes, std::size_t index) {
  return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

// The text of a stored string: its units up to the first null; an odd
// trailing byte is no unit.
std::size_t TextUnits(std::span<const std::uint8_t> bytes) {
  std::size_t units = 0;
  while (units < bytes.size() / 2 && UnitAt(bytes, units) != 0) ++units;
  return units;
}

Bytes WithOneNull(std::span<const std::uint8_t> bytes) {
  Bytes value(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(2 * TextUnits(bytes)));
  value.insert(value.end(), {0, 0});
  return value;
}

bool NamesTitle(std::span<const std::uint8_t> name) {
  static constexpr std::u16string_view kTitle = u"title";
  if (TextUnits(name) != kTitle.size()) return false;
  for (std::size_t i = 0; i < kTitle.size(); ++i) {
    char16_t unit = UnitAt(name, i);
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    if (unit != kTitle[i]) return false;
  }
  return true;
}

constexpr auto kStringType = static_cast<std::uint16_t>(asf::ValueType::kString);

// Calls visit(Bytes& value) for every string copy of the title that
// `object` holds outside a Content Description.
template <typename Object, typename Visit>
void ForEachOtherCopyIn(Object& object, Visit visit) {
  if (auto* ecd = std::get_if<asf::ExtendedContentDescription>(&object.body)) {
    for (auto& descriptor : ecd->descriptors) {
      if (descriptor.type == kStringType && NamesTitle(descriptor.name)) visit(descriptor.value);
    }
  } else if (auto* metadata = std::get_if<asf::MetadataRecords>(&object.body)) {
    for (auto& record : metadata->records) {
      if (record.stream_number == 0 && record.type == kStringType && NamesTitle(record.name)) {
        visit(record.value);
      }
    }
  }
}

// The same for every object of the header, in file order.
template <typename Header, typename Visit>
void ForEachOtherCopy(Header& header, Visit visit) {
  asf::ForEachObject(header, [&](auto& object, const auto&) { ForEachOtherCopyIn(object, visit); });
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

std::vector<std::size_t> TitleCopySizes(const asf::Object& object) {
  if (const auto* cd = std::get_if<asf::ContentDescription>(&object.body)) {
    return {cd->fields[asf::ContentDescription::kTitle].size()};
  }
  std::vector<std::size_t> sizes;
  ForEachOtherCopyIn(object, [&](const Bytes& value) { sizes.push_back(value.size()); });
  return sizes;
}

Bytes ReadTitle(const asf::Header& header) {
  const Bytes* found = nullptr;
  const auto take_first_text = [&](const Bytes& value) {
    if (found == nullptr && TextUnits(value) > 0) found = &value;
  };
  ForEachContentDescriptionTitle(header, take_first_text);
  ForEachOtherCopy(header, take_first_text);
  return found != nullptr ? WithOneNull(*found) : Bytes{0, 0};
}

TitleWrite WriteTitle(asf::Header& header, std::span<const std::uint8_t> value) {
  Bytes stored(value.begin(), value.end());
  if (stored.size() % 2 != 0) return TitleWrite::kRefused;
  if (stored.size() < 2 || UnitAt(stored, stored.size() / 2 - 1) != 0) {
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
  const auto store = [&](Bytes& copy) {
    if (copy == stored) return;
    copy = stored;
    changed = true;
  };
  ForEachContentDescriptionTitle(header, store);
  ForEachOtherCopy(header, store);
  return changed ? TitleWrite::kChanged : TitleWrite::kUnchanged;
}

}  // namespace editor
