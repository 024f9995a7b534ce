#include "padding_policy.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "title_attribute.h"

namespace editor {
namespace {

using Kind = Placed::Kind;

// Real files hold one to three Padding objects; a header of thousands is
// not worth a candidate per padding.
constexpr std::size_t kMaxPaddingsTried = 8;

constexpr std::uint64_t kObjectPrefixSize = asf::kObjectPrefixSize;
// Where an object's size field starts: the first byte a change of its
// contents alters.
constexpr std::uint64_t kSizeFieldOffset = asf::kObjectSizeOffset;
constexpr std::uint64_t kObjectCountOffset = asf::kObjectCountOffset;
constexpr std::uint64_t kObjectCountEnd = kObjectCountOffset + 4;
// File Properties' File Size, from the object's start.
constexpr std::uint64_t kFileSizeOffset = kObjectPrefixSize + asf::FileProperties::kFileSizeAt;
constexpr std::uint64_t kFileSizeEnd = kFileSizeOffset + 8;

Placed NewPadding(std::uint64_t size) {
  Placed padding;
  padding.kind = Kind::kPadding;
  padding.size = size;
  padding.zeroed = true;
  return padding;
}

bool IsPadding(const Placed& placed) { return placed.kind == Kind::kPadding; }

std::uint64_t ExtensionSize(const Layout& layout) {
  std::uint64_t size = asf::kHeaderExtensionPrefixSize;
  for (const Placed& child : layout.extension) size += child.size;
  return size;
}

std::uint64_t SizeOf(const Layout& layout, const Placed& placed) {
  return placed.kind == Kind::kHeaderExtension ? ExtensionSize(layout) : placed.size;
}

// Where an object of a layout sits.
struct Where {
  bool in_extension;
  std::size_t index;
  std::uint64_t offset;
  std::uint64_t size;
};

// Calls visit(placed, where) for every object of the layout in file order,
// the Header Extension's right after it, as asf::ForEachObject walks a header.
template <typename Visit>
void ForEachPlaced(const Layout& layout, Visit visit) {
  std::uint64_t offset = asf::kHeaderPrefixSize;
  for (std::size_t i = 0; i < layout.header.size(); ++i) {
    const Placed& placed = layout.header[i];
    const std::uint64_t size = SizeOf(layout, placed);
    visit(placed, Where{false, i, offset, size});
    if (placed.kind == Kind::kHeaderExtension) {
      std::uint64_t inner = offset + asf::kHeaderExtensionPrefixSize;
      for (std::size_t j = 0; j < layout.extension.size(); ++j) {
        visit(layout.extension[j], Where{true, j, inner, layout.extension[j].size});
        inner += layout.extension[j].size;
      }
    }
    offset += size;
  }
}

std::vector<Placed>& ListOf(Layout& layout, bool in_extension) {
  return in_extension ? layout.extension : layout.header;
}
const std::vector<Placed>& ListOf(const Layout& layout, bool in_extension) {
  return in_extension ? layout.extension : layout.header;
}

// The objects that hold the title, in file order.
struct TitleHolder {
  Where where;
  std::uint64_t room;
};

std::vector<TitleHolder> TitleHolders(const Layout& layout) {
  std::vector<TitleHolder> holders;
  ForEachPlaced(layout, [&](const Placed& placed, const Where& where) {
    if (placed.holds_title) holders.push_back({where, placed.title_room});
  });
  return holders;
}

// The bytes a title change may alter when each holder's padding takes its
// holder's change: from the first holder's size field to the end of the
// last one's padding prefix, moved on by the longest title.
asf::ByteRange TitleSpan(const std::vector<TitleHolder>& holders) {
  const TitleHolder& first = holders.front();
  const TitleHolder& last = holders.back();
  return {first.where.offset + kSizeFieldOffset,
          last.where.offset + last.where.size + kObjectPrefixSize + last.room};
}

bool InOnePage(const asf::ByteRange& range) { return WithinOnePage(range.begin, range.end); }

// Within one list, the size change of each object since it was read goes to
// the next Padding after it, so that what follows that padding stays where
// it was. `size_of` gives an object's size now. Returns whether it holds,
// with `changed` set when a padding took a change.
template <typename SizeOfPlaced>
bool AbsorbLocally(std::vector<Placed>& list, const std::vector<std::uint64_t>& read,
                   SizeOfPlaced size_of, bool& changed) {
  if (list.size() != read.size()) return false;
  std::int64_t freed = 0;  // by the changed objects since the last padding
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!IsPadding(list[i])) {
      freed += static_cast<std::int64_t>(read[i]) - static_cast<std::int64_t>(size_of(list[i]));
      continue;
    }
    if (freed == 0) continue;
    const std::int64_t size = static_cast<std::int64_t>(list[i].size) + freed;
    if (size < static_cast<std::int64_t>(kObjectPrefixSize)) return false;
    list[i].size = static_cast<std::uint64_t>(size);
    changed = true;
    freed = 0;
  }
  return freed == 0;
}

std::optional<Layout> AbsorbedLocally(const Layout& current, const ObjectSizes& read) {
  Layout layout = current;
  bool changed = false;
  const auto own_size = [](const Placed& placed) { return placed.size; };
  if (!AbsorbLocally(layout.extension, read.extension, own_size, changed)) return std::nullopt;
  const auto size_of = [&](const Placed& placed) { return SizeOf(layout, placed); };
  if (!AbsorbLocally(layout.header, read.header, size_of, changed)) return std::nullopt;
  if (!changed) return std::nullopt;
  return layout;
}

// Each of the first Padding objects in file order resized, or removed, to
// make the header `size` bytes.
void OnePaddingResized(const Layout& current, std::uint64_t size, std::vector<Layout>& out) {
  const std::uint64_t now = current.size();
  std::vector<Where> paddings;
  ForEachPlaced(current, [&](const Placed& placed, const Where& where) {
    if (IsPadding(placed) && paddings.size() < kMaxPaddingsTried) paddings.push_back(where);
  });
  for (const Where& where : paddings) {
    Layout layout = current;
    auto& list = ListOf(layout, where.in_extension);
    Placed& padding = list[where.index];
    if (padding.size - kObjectPrefixSize + size >= now) {
      padding.size = padding.size + size - now;
    } else if (now - size == padding.size) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(where.index));
    } else {
      continue;
    }
    out.push_back(std::move(layout));
  }
}

std::optional<Layout> NewPaddingAfterContentDescription(const Layout& current,
                                                        std::uint64_t size) {
  const std::uint64_t now = current.size();
  const auto content_description = std::ranges::find(current.header, Kind::kContentDescription,
                                                     &Placed::kind);
  if (size < now + kObjectPrefixSize || content_description == current.header.end()) {
    return std::nullopt;
  }
  Layout layout = current;
  const auto at = layout.header.begin() + (content_description - current.header.begin()) + 1;
  layout.header.insert(at, NewPadding(size - now));
  return layout;
}

// Puts a Padding of kObjectPrefixSize + room after each object that holds
// the title.
void PutRoomAfterTitles(std::vector<Placed>& list) {
  std::vector<Placed> spaced;
  for (const Placed& placed : list) {
    spaced.push_back(placed);
    if (placed.holds_title) spaced.push_back(NewPadding(kObjectPrefixSize + placed.title_room));
  }
  list = std::move(spaced);
}

}  // namespace

bool WithinOnePage(std::uint64_t begin, std::uint64_t end) {
  return end <= begin || begin / kAtomicWriteSize == (end - 1) / kAtomicWriteSize;
}

ObjectSizes SizesOf(const asf::Header& header) {
  ObjectSizes sizes;
  asf::ForEachObject(header, [&](const asf::Object& object, const auto& position) {
    (position.in_extension ? sizes.extension : sizes.header).push_back(asf::RenderedSize(object));
  });
  sizes.object_count = sizes.header.size();
  for (const std::uint64_t size : sizes.extension) sizes.extension_data_size += size;
  return sizes;
}

std::uint64_t Layout::size() const {
  std::uint64_t total = asf::kHeaderPrefixSize;
  for (const Placed& placed : header) total += SizeOf(*this, placed);
  return total;
}

Layout LayoutOf(const asf::Header& header, const ObjectSizes& read) {
  Layout layout;
  const auto covered = asf::SignedRange(header);
  // The lists are those read, but for a Content Description the edit put
  // first among the Header's children where the file had none.
  const std::size_t added_first =
      header.children.size() == read.header.size() + 1 &&
              std::holds_alternative<asf::ContentDescription>(header.children.front().body)
          ? 1
          : 0;
  const bool header_as_read = header.children.size() == read.header.size() + added_first;
  const auto* extension = asf::FirstChild<asf::HeaderExtension>(header);
  const bool extension_as_read =
      (extension != nullptr ? extension->children.size() : 0) == read.extension.size();

  asf::ForEachObject(header, [&](const asf::Object& object, const auto& position) {
    Placed placed;
    placed.kind = std::visit(
        [](const auto& body) {
          using Body = std::remove_cvref_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, asf::Padding>) return Kind::kPadding;
          if constexpr (std::is_same_v<Body, asf::FileProperties>) return Kind::kFileProperties;
          if constexpr (std::is_same_v<Body, asf::ContentDescription>) {
            return Kind::kContentDescription;
          }
          if constexpr (std::is_same_v<Body, asf::HeaderExtension>) return Kind::kHeaderExtension;
          return Kind::kOther;
        },
        object.body);
    placed.object = position.index;
    placed.size = asf::RenderedSize(object);
    for (const TitleCopy& copy : TitleCopies(object)) {
      placed.holds_title = true;
      placed.title_room += copy.longest > copy.size ? copy.longest - copy.size : 0;
    }
    placed.signed_over =
        covered && position.offset >= covered->begin && position.offset < covered->end;
    if (const auto* padding = std::get_if<asf::Padding>(&object.body)) {
      placed.zeroed = std::ranges::all_of(padding->body, [](std::uint8_t b) { return b == 0; });
    }
    if (position.in_extension) {
      if (extension_as_read) placed.read_as = position.index;
      layout.extension.push_back(placed);
    } else {
      if (header_as_read && position.index >= added_first) {
        placed.read_as = position.index - added_first;
      }
      layout.header.push_back(placed);
    }
  });
  return layout;
}

EditLayout LayOutForEdits(const Layout& current) {
  EditLayout edits;
  Layout& layout = edits.tight;
  layout = current;
  const auto unsigned_padding = [](const Placed& placed) {
    return IsPadding(placed) && !placed.signed_over;
  };
  std::erase_if(layout.header, unsigned_padding);
  std::erase_if(layout.extension, unsigned_padding);
  PutRoomAfterTitles(layout.header);
  PutRoomAfterTitles(layout.extension);

  std::vector<TitleHolder> holders = TitleHolders(layout);
  if (holders.empty()) return edits;
  const asf::ByteRange span = TitleSpan(holders);
  if (span.end - span.begin <= kAtomicWriteSize && !InOnePage(span)) {
    // Move the first holder on to the next page boundary.
    std::uint64_t spacer = kAtomicWriteSize - span.begin % kAtomicWriteSize;
    if (spacer < kObjectPrefixSize) spacer += kAtomicWriteSize;
    const Where& first = holders.front().where;
    auto& list = ListOf(layout, first.in_extension);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(first.index), NewPadding(spacer));
    holders = TitleHolders(layout);
  }
  edits.reserve = holders.back().where.index + 1;
  edits.reserve_in_extension = holders.back().where.in_extension;
  return edits;
}

std::optional<Layout> Spread(const EditLayout& edits, std::uint64_t size) {
  const std::uint64_t tight = edits.tight.size();
  if (tight > size) return std::nullopt;
  const std::uint64_t spare = size - tight;
  Layout layout = edits.tight;
  if (edits.reserve) {
    ListOf(layout, edits.reserve_in_extension)[*edits.reserve].size += spare;
  } else if (spare != 0) {
    if (spare < kObjectPrefixSize) return std::nullopt;
    layout.header.push_back(NewPadding(spare));
  }
  return layout;
}

std::vector<Layout> CandidateLayouts(const Layout& current, const ObjectSizes& read,
                                     const EditLayout& edits, std::uint64_t size) {
  std::vector<Layout> candidates;
  candidates.push_back(current);
  if (auto absorbed = AbsorbedLocally(current, read)) candidates.push_back(std::move(*absorbed));
  OnePaddingResized(current, size, candidates);
  if (auto padded = NewPaddingAfterContentDescription(current, size)) {
    candidates.push_back(std::move(*padded));
  }
  if (auto spread = Spread(edits, size)) candidates.push_back(std::move(*spread));
  std::erase_if(candidates, [&](const Layout& layout) { return layout.size() != size; });
  return candidates;
}

bool TitleEditsStayInOnePage(const Layout& layout) {
  const std::vector<TitleHolder> holders = TitleHolders(layout);
  if (holders.empty()) return false;
  for (const TitleHolder& holder : holders) {
    const auto& list = ListOf(layout, holder.where.in_extension);
    const std::size_t next = holder.where.index + 1;
    if (next >= list.size() || !IsPadding(list[next])) return false;
    if (list[next].size - kObjectPrefixSize < holder.room) return false;
  }
  return InOnePage(TitleSpan(holders));
}

asf::ByteRange ChangedBytes(const Layout& layout, const ObjectSizes& read,
                            bool file_size_changes) {
  std::optional<asf::ByteRange> changed;
  const auto add = [&](std::uint64_t begin, std::uint64_t end) {
    if (!changed) {
      changed = asf::ByteRange{begin, end};
    } else {
      changed->begin = std::min(changed->begin, begin);
      changed->end = std::max(changed->end, end);
    }
  };

  // Where each object was read.
  std::vector<std::uint64_t> header_offsets;
  std::vector<std::uint64_t> extension_offsets;
  std::uint64_t offset = asf::kHeaderPrefixSize;
  for (const std::uint64_t size : read.header) {
    header_offsets.push_back(offset);
    offset += size;
  }
  const auto extension = std::ranges::find(layout.header, Kind::kHeaderExtension, &Placed::kind);
  if (extension != layout.header.end() && extension->read_as) {
    offset = header_offsets[*extension->read_as] + asf::kHeaderExtensionPrefixSize;
    for (const std::uint64_t size : read.extension) {
      extension_offsets.push_back(offset);
      offset += size;
    }
  }

  if (layout.header.size() != read.object_count) add(kObjectCountOffset, kObjectCountEnd);
  std::vector<bool> kept_header(read.header.size());
  std::vector<bool> kept_extension(read.extension.size());
  ForEachPlaced(layout, [&](const Placed& placed, const Where& where) {
    const std::uint64_t end = where.offset + where.size;
    const auto& read_offsets = where.in_extension ? extension_offsets : header_offsets;
    if (!placed.read_as || *placed.read_as >= read_offsets.size()) {
      add(where.offset, end);
      return;
    }
    (where.in_extension ? kept_extension : kept_header)[*placed.read_as] = true;
    const std::uint64_t read_offset = read_offsets[*placed.read_as];
    const std::uint64_t read_end =
        read_offset + (where.in_extension ? read.extension : read.header)[*placed.read_as];
    const bool resized = read_end - read_offset != where.size;
    if (read_offset != where.offset && placed.zeroed) {
      // Its zeros land on its own zeros, or on objects that moved too.
      add(read_offset, read_offset + kObjectPrefixSize);
      add(where.offset, where.offset + kObjectPrefixSize);
    } else if (read_offset != where.offset) {
      add(std::min(read_offset, where.offset), std::max(read_end, end));
    } else if (placed.kind == Kind::kHeaderExtension) {
      // Its size and data size; its children count for themselves.
      const std::uint64_t data_size = where.size - asf::kHeaderExtensionPrefixSize;
      if (resized || data_size != read.extension_data_size) {
        add(where.offset + kSizeFieldOffset, where.offset + asf::kHeaderExtensionPrefixSize);
      }
    } else if (placed.kind == Kind::kPadding) {
      // What its body grows over belongs to objects that moved.
      if (resized) add(where.offset + kSizeFieldOffset, where.offset + kObjectPrefixSize);
    } else if (resized || placed.holds_title) {
      add(where.offset + kSizeFieldOffset, std::max(read_end, end));
    }
    if (placed.kind == Kind::kFileProperties && file_size_changes) {
      add(where.offset + kFileSizeOffset, where.offset + kFileSizeEnd);
    }
  });
  // The objects taken out.
  for (std::size_t i = 0; i < kept_header.size(); ++i) {
    if (!kept_header[i]) add(header_offsets[i], header_offsets[i] + read.header[i]);
  }
  for (std::size_t i = 0; i < kept_extension.size() && i < extension_offsets.size(); ++i) {
    if (!kept_extension[i]) add(extension_offsets[i], extension_offsets[i] + read.extension[i]);
  }
  return changed.value_or(asf::ByteRange{});
}

void ApplyLayout(asf::Header& header, const Layout& layout) {
  const auto take = [](std::vector<asf::Object>& from, const Placed& placed) {
    if (!placed.object) {
      return asf::Object{asf::guids::kPadding,
                         asf::Padding{asf::Bytes(placed.size - kObjectPrefixSize, 0)}};
    }
    asf::Object object = std::move(from[*placed.object]);
    if (auto* padding = std::get_if<asf::Padding>(&object.body)) {
      padding->body.resize(static_cast<std::size_t>(placed.size - kObjectPrefixSize), 0);
    }
    return object;
  };
  std::vector<asf::Object> extension_children;
  if (auto* extension = asf::FirstChild<asf::HeaderExtension>(header)) {
    std::vector<asf::Object> read = std::move(extension->children);
    for (const Placed& placed : layout.extension) extension_children.push_back(take(read, placed));
  }
  std::vector<asf::Object> read = std::move(header.children);
  header.children.clear();
  for (const Placed& placed : layout.header) {
    header.children.push_back(take(read, placed));
    if (auto* extension = std::get_if<asf::HeaderExtension>(&header.children.back().body)) {
      extension->children = std::move(extension_children);
    }
  }
}

}  // namespace editor
