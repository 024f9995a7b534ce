#include "padding_policy.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "title_attribute.h"
#include "walk.h"

namespace editor {
namespace {

using asf::Bytes;
using asf::Header;
using asf::Object;

// Real files hold one to three Padding objects; a header of thousands is
// not worth a render of itself per padding.
constexpr std::size_t kMaxPaddingsTried = 8;

// The least a Padding object takes.
constexpr std::uint64_t kObjectPrefixSize = asf::kObjectPrefixSize;
// Where an object's size field ends: the first byte a change of its
// contents alters is its size.
constexpr std::uint64_t kSizeFieldOffset = 16;

bool IsPadding(const Object& object) { return std::holds_alternative<asf::Padding>(object.body); }

Bytes& PaddingBody(Object& object) { return std::get<asf::Padding>(object.body).body; }

Object NewPadding(std::uint64_t size) {
  return Object{asf::guids::kPadding,
                asf::Padding{Bytes(static_cast<std::size_t>(size - kObjectPrefixSize), 0)}};
}

// The list that holds an object: the Header's children or the Header
// Extension's.
template <typename HeaderT>
auto* ListOf(HeaderT& header, bool in_extension) {
  decltype(&header.children) list = in_extension ? nullptr : &header.children;
  if (in_extension) {
    for (auto& child : header.children) {
      if (auto* extension = std::get_if<asf::HeaderExtension>(&child.body)) {
        list = &extension->children;
      }
    }
  }
  return list;
}

// An object that holds the title, where it is, and how much it grows when
// each copy it holds becomes kTitleRoom bytes long.
struct TitleHolder {
  bool in_extension;
  std::size_t index;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint64_t room;
};

std::vector<TitleHolder> TitleHolders(const Header& header) {
  std::vector<TitleHolder> holders;
  asf::ForEachObject(header, [&](const Object& object, const auto& position) {
    std::uint64_t room = 0;
    const std::vector<std::size_t> copies = TitleCopySizes(object);
    if (copies.empty()) return;
    for (const std::size_t copy : copies) room += kTitleRoom > copy ? kTitleRoom - copy : 0;
    holders.push_back(
        {position.in_extension, position.index, position.offset, asf::RenderedSize(object), room});
  });
  return holders;
}

// The bytes a title change may alter when each holder's padding takes its
// holder's change: from the first holder's size field to the end of the
// last one's padding prefix, moved on by the longest title.
std::pair<std::uint64_t, std::uint64_t> TitleSpan(const std::vector<TitleHolder>& holders) {
  const TitleHolder& first = holders.front();
  const TitleHolder& last = holders.back();
  return {first.offset + kSizeFieldOffset, last.offset + last.size + kObjectPrefixSize + last.room};
}

// Padding bodies resized, put back exactly as they were unless kept.
class Resizes {
 public:
  void Resize(Bytes& body, std::uint64_t size) {
    Edit edit{&body, body.size(), {}};
    if (size < body.size())
      edit.cut.assign(body.begin() + static_cast<std::ptrdiff_t>(size), body.end());
    body.resize(static_cast<std::size_t>(size), 0);
    edits_.push_back(std::move(edit));
  }
  void Undo() {
    for (auto edit = edits_.rbegin(); edit != edits_.rend(); ++edit) {
      edit->body->resize(edit->size - edit->cut.size());
      edit->body->insert(edit->body->end(), edit->cut.begin(), edit->cut.end());
    }
    edits_.clear();
  }
  bool any() const { return !edits_.empty(); }

 private:
  struct Edit {
    Bytes* body;
    std::size_t size;
    Bytes cut;
  };
  std::vector<Edit> edits_;
};

// Within one list, the size change of each object goes to the next Padding
// after it, so that what follows that padding stays where it was.
bool AbsorbLocally(std::vector<Object>& objects, const std::vector<std::uint64_t>& original,
                   Resizes& resizes) {
  if (objects.size() != original.size()) return false;
  std::int64_t freed = 0;  // by the changed objects since the last padding
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!IsPadding(objects[i])) {
      freed += static_cast<std::int64_t>(original[i]) -
               static_cast<std::int64_t>(asf::RenderedSize(objects[i]));
      continue;
    }
    if (freed == 0) continue;
    Bytes& body = PaddingBody(objects[i]);
    const std::int64_t size = static_cast<std::int64_t>(body.size()) + freed;
    if (size < 0) return false;
    resizes.Resize(body, static_cast<std::uint64_t>(size));
    freed = 0;
  }
  return freed == 0;
}

// The Padding objects a layout took out and put in, so that it can put the
// header back as it was.
class PaddingMoves {
 public:
  explicit PaddingMoves(Header& header) : header_(header) {}

  // Takes out every Padding object but those a Digital Signature covers.
  void TakeAll() {
    const auto covered = asf::SignedRange(header_);
    std::vector<std::pair<bool, std::size_t>> found;
    asf::ForEachObject(header_, [&](const Object& object, const auto& position) {
      if (!IsPadding(object)) return;
      if (covered && position.offset >= covered->begin && position.offset < covered->end) return;
      found.emplace_back(position.in_extension, position.index);
    });
    // Last first, so that each index still holds when its turn comes.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      auto& list = *ListOf(header_, it->first);
      const auto at = list.begin() + static_cast<std::ptrdiff_t>(it->second);
      taken_.push_back({it->first, it->second, std::move(*at)});
      list.erase(at);
    }
  }

  void Insert(bool in_extension, std::size_t index, Object padding) {
    auto& list = *ListOf(header_, in_extension);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(padding));
    inserted_.emplace_back(in_extension, index);
  }

  void Undo() {
    for (auto it = inserted_.rbegin(); it != inserted_.rend(); ++it) {
      auto& list = *ListOf(header_, it->first);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(it->second));
    }
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
      auto& list = *ListOf(header_, it->in_extension);
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(it->index), std::move(it->object));
    }
    inserted_.clear();
    taken_.clear();
  }

 private:
  struct Taken {
    bool in_extension;
    std::size_t index;
    Object object;
  };
  Header& header_;
  std::vector<Taken> taken_;
  std::vector<std::pair<bool, std::size_t>> inserted_;
};

// The layout for edits with no bytes to spare. Returns where the padding
// after the last title holder is, the one that takes the spare bytes.
std::optional<std::pair<bool, std::size_t>> LayOutTightly(Header& header, PaddingMoves& moves) {
  moves.TakeAll();
  const std::vector<TitleHolder> holders = TitleHolders(header);
  if (holders.empty()) return std::nullopt;
  // Last first, so that each holder's index still holds.
  for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
    moves.Insert(it->in_extension, it->index + 1, NewPadding(kObjectPrefixSize + it->room));
  }
  std::vector<TitleHolder> placed = TitleHolders(header);
  const auto [begin, end] = TitleSpan(placed);
  if (end - begin <= kAtomicWriteSize && !WithinOnePage(begin, end)) {
    // Move the first holder on to the next page boundary.
    std::uint64_t spacer = kAtomicWriteSize - begin % kAtomicWriteSize;
    if (spacer < kObjectPrefixSize) spacer += kAtomicWriteSize;
    moves.Insert(placed.front().in_extension, placed.front().index, NewPadding(spacer));
    placed = TitleHolders(header);
  }
  return std::pair{placed.back().in_extension, placed.back().index + 1};
}

bool LayOut(Header& header, std::uint64_t size, PaddingMoves& moves) {
  const auto reserve = LayOutTightly(header, moves);
  const std::uint64_t tight = asf::RenderedSize(header);
  if (tight > size) return false;
  const std::uint64_t spare = size - tight;
  if (reserve) {
    Bytes& body = PaddingBody((*ListOf(header, reserve->first))[reserve->second]);
    body.resize(body.size() + static_cast<std::size_t>(spare), 0);
    return true;
  }
  if (spare == 0) return true;
  if (spare < kObjectPrefixSize) return false;
  moves.Insert(false, header.children.size(), NewPadding(spare));
  return true;
}

}  // namespace

bool WithinOnePage(std::uint64_t begin, std::uint64_t end) {
  return end <= begin || begin / kAtomicWriteSize == (end - 1) / kAtomicWriteSize;
}

ObjectSizes SizesOf(const asf::Header& header) {
  ObjectSizes sizes;
  asf::ForEachObject(header, [&](const Object& object, const auto& position) {
    (position.in_extension ? sizes.extension : sizes.header).push_back(asf::RenderedSize(object));
  });
  return sizes;
}

bool FitPadding(asf::Header& header, const ObjectSizes& original, std::uint64_t size,
                const AcceptLayout& accept) {
  const auto taken = [&] { return asf::RenderedSize(header) == size && accept(header); };
  if (taken()) return true;

  {
    Resizes resizes;
    auto* extension = ListOf(header, true);
    const bool absorbed =
        (extension != nullptr ? AbsorbLocally(*extension, original.extension, resizes)
                              : original.extension.empty()) &&
        AbsorbLocally(header.children, original.header, resizes);
    if (absorbed && resizes.any() && taken()) return true;
    resizes.Undo();
  }

  const std::uint64_t current = asf::RenderedSize(header);
  std::vector<std::pair<bool, std::size_t>> paddings;
  asf::ForEachObject(header, [&](const Object& object, const auto& position) {
    if (IsPadding(object)) paddings.emplace_back(position.in_extension, position.index);
  });
  paddings.resize(std::min(paddings.size(), kMaxPaddingsTried));
  for (const auto& [in_extension, index] : paddings) {
    auto& list = *ListOf(header, in_extension);
    const auto at = list.begin() + static_cast<std::ptrdiff_t>(index);
    Bytes& body = PaddingBody(*at);
    if (body.size() + size >= current) {
      Resizes resizes;
      resizes.Resize(body, body.size() + size - current);
      if (taken()) return true;
      resizes.Undo();
    } else if (current - size == kObjectPrefixSize + body.size()) {
      Object removed = std::move(*at);
      list.erase(at);
      if (taken()) return true;
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(removed));
    }
  }

  const auto content_description = std::ranges::find_if(header.children, [](const Object& o) {
    return std::holds_alternative<asf::ContentDescription>(o.body);
  });
  if (size >= current + kObjectPrefixSize && content_description != header.children.end()) {
    const auto at = header.children.insert(content_description + 1, NewPadding(size - current));
    if (taken()) return true;
    header.children.erase(at);
  }

  PaddingMoves moves(header);
  if (LayOut(header, size, moves) && taken()) return true;
  moves.Undo();
  return false;
}

bool LayOutForEdits(asf::Header& header, std::uint64_t size) {
  PaddingMoves moves(header);
  if (LayOut(header, size, moves)) return true;
  moves.Undo();
  return false;
}

std::uint64_t LaidOutSize(asf::Header& header) {
  PaddingMoves moves(header);
  LayOutTightly(header, moves);
  const std::uint64_t size = asf::RenderedSize(header);
  moves.Undo();
  return size;
}

bool TitleEditsStayInOnePage(const asf::Header& header) {
  const std::vector<TitleHolder> holders = TitleHolders(header);
  if (holders.empty()) return false;
  for (const TitleHolder& holder : holders) {
    const auto& list = *ListOf(header, holder.in_extension);
    if (holder.index + 1 >= list.size() || !IsPadding(list[holder.index + 1])) return false;
    const auto& body = std::get<asf::Padding>(list[holder.index + 1].body).body;
    if (body.size() < holder.room) return false;
  }
  const auto [begin, end] = TitleSpan(holders);
  return WithinOnePage(begin, end);
}

}  // namespace editor
