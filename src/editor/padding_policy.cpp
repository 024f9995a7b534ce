#include "padding_policy.h"

#include <algorithm>
#include <utility>

namespace editor {
namespace {

using Kind = Placed::Kind;

// Real files hold one to three Padding objects; a header of thousands is
// not worth a candidate per padding.
constexpr std::size_t kMaxPaddingsTried = 8;

constexpr std::uint64_t kObjectPrefixSize = asf::kObjectPrefixSize;

Placed NewPadding(std::uint64_t size) {
  Placed padding;
  padding.kind = Kind::kPadding;
  padding.size = size;
  padding.zeroed = true;
  return padding;
}

bool IsPadding(const Placed& placed) { return placed.kind == Kind::kPadding; }

// The objects that hold the title, in file order.
struct TitleHolder {
  asf::ObjectPosition where;
  std::uint64_t size;
  std::uint64_t room;
};

std::vector<TitleHolder> TitleHolders(const Layout& layout) {
  std::vector<TitleHolder> holders;
  ForEachPlaced(layout, [&](const Placed& placed, const asf::ObjectPosition& where) {
    if (placed.holds_title) holders.push_back({where, layout.SizeOf(placed), placed.title_room});
  });
  return holders;
}

// The bytes a title change may alter when each holder's padding takes its
// holder's change: from the first holder's size field to the end of the
// last one's padding prefix, moved on by the longest title.
asf::ByteRange TitleSpan(const std::vector<TitleHolder>& holders) {
  const TitleHolder& first = holders.front();
  const TitleHolder& last = holders.back();
  return {first.where.offset + asf::kObjectSizeOffset,
          last.where.offset + last.size + kObjectPrefixSize + last.room};
}

bool InOnePage(const asf::ByteRange& range) { return WithinOnePage(range.begin, range.end); }

// Within one list, the size change of each object since it was read goes to
// the next Padding after it, so that what follows that padding stays where
// it was. `size_of` gives an object's size now. Returns whether it holds,
// with `changed` set when a padding took a change.
template <typename SizeOfPlaced>
bool AbsorbLocally(std::vector<Placed>& list, const std::vector<asf::ByteRange>& read,
                   SizeOfPlaced size_of, bool& changed) {
  // Every object as read, none added or taken out.
  if (list.size() != read.size()) return false;
  std::int64_t freed = 0;  // by the changed objects since the last padding
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].read_index) return false;
    if (!IsPadding(list[i])) {
      const asf::ByteRange& was = read[*list[i].read_index];
      freed += static_cast<std::int64_t>(was.end - was.begin) -
               static_cast<std::int64_t>(size_of(list[i]));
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

std::optional<Layout> AbsorbedLocally(const Layout& current, const PlacesAsRead& read) {
  Layout layout = current;
  bool changed = false;
  const auto own_size = [](const Placed& placed) { return placed.size; };
  if (!AbsorbLocally(layout.extension, read.extension, own_size, changed)) return std::nullopt;
  const auto size_of = [&](const Placed& placed) { return layout.SizeOf(placed); };
  if (!AbsorbLocally(layout.header, read.header, size_of, changed)) return std::nullopt;
  if (!changed) return std::nullopt;
  return layout;
}

// Each of the first Padding objects in file order resized, or removed, to
// make the header `size` bytes.
void OnePaddingResized(const Layout& current, std::uint64_t size, std::vector<Layout>& out) {
  const std::uint64_t now = current.size();
  std::vector<asf::ObjectPosition> paddings;
  ForEachPlaced(current, [&](const Placed& placed, const asf::ObjectPosition& where) {
    if (IsPadding(placed) && paddings.size() < kMaxPaddingsTried) paddings.push_back(where);
  });
  for (const asf::ObjectPosition& where : paddings) {
    Layout layout = current;
    auto& list = layout.ListOf(where.in_extension);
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
    const asf::ObjectPosition& first = holders.front().where;
    auto& list = layout.ListOf(first.in_extension);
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
    layout.ListOf(edits.reserve_in_extension)[*edits.reserve].size += spare;
  } else if (spare != 0) {
    if (spare < kObjectPrefixSize) return std::nullopt;
    layout.header.push_back(NewPadding(spare));
  }
  return layout;
}

std::vector<Layout> CandidateLayouts(const Layout& current, const PlacesAsRead& read,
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
    const auto& list = layout.ListOf(holder.where.in_extension);
    const std::size_t next = holder.where.index + 1;
    if (next >= list.size() || !IsPadding(list[next])) return false;
    if (list[next].size - kObjectPrefixSize < holder.room) return false;
  }
  return InOnePage(TitleSpan(holders));
}

}  // namespace editor
