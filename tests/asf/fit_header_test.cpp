// FitHeader: making the header render to an exact size by adjusting Padding.
#include <gtest/gtest.h>

#include <algorithm>

#include "asf_builder.h"
#include "header.h"

namespace {

using asf::Bytes;
using asftest::FileLayout;

// Whole sizes of the Padding objects, top level first, then those inside the
// Header Extension.
struct Paddings {
  // Sizes are listed in the order the children appear, so a test that compares Paddings also
  // checks which Padding changed and that no other one appeared or went away.
  std::vector<std::uint64_t> top;
  std::vector<std::uint64_t> inner;
  friend bool operator==(const Paddings&, const Paddings&) = default;
};

// Looks at the top-level children and one level into each Header Extension, no deeper. Each size
// is the body plus 24 bytes for the GUID and size fields, so a Padding whose body is 76 bytes
// counts as 100.
Paddings PaddingsOf(const asf::Header& header) {
  Paddings found;
  for (const auto& child : header.children) {
    if (const auto* p = std::get_if<asf::Padding>(&child.body)) found.top.push_back(24 + p->body.size());
    if (const auto* he = std::get_if<asf::HeaderExtension>(&child.body)) {
      for (const auto& inner : he->children) {
        if (const auto* p = std::get_if<asf::Padding>(&inner.body)) {
          found.inner.push_back(24 + p->body.size());
        }
      }
    }
  }
  return found;
}

// Lets gtest print both Paddings when the EXPECT_EQ on them fails, for example "top[100 ]
// inner[]".
std::ostream& operator<<(std::ostream& out, const Paddings& p) {
  out << "top[";
  for (auto s : p.top) out << s << ' ';
  out << "] inner[";
  for (auto s : p.inner) out << s << ' ';
  return out << ']';
}

// nullopt in `top` or `inner` builds the fixture with no Padding in that place.
struct FitCase {
  const char* name;
  std::optional<std::uint64_t> top;    // whole size of the top-level Padding
  std::optional<std::uint64_t> inner;  // whole size of the Padding in the extension
  std::int64_t change;                 // target size minus current size
  bool fits;
  Paddings after;  // when it fits
};

// From the cases: a Padding may shrink to 24 bytes or be removed whole, but never left between 1
// and 23. With no Padding, only a growth of at least 24 can be met, by adding one. When the
// largest Padding cannot absorb the change, another may: 100 would be left at 20, so the Padding
// of 80 is removed instead.
TEST(FitHeader, AdjustsPaddingOrLeavesTheHeaderUntouched) {
  const FitCase cases[] = {
      {"same size", 100, std::nullopt, 0, true, {{100}, {}}},
      {"grow", 100, std::nullopt, 50, true, {{150}, {}}},
      {"shrink", 100, std::nullopt, -50, true, {{50}, {}}},
      {"shrink to the 24-byte minimum", 100, std::nullopt, -76, true, {{24}, {}}},
      {"remove by its whole size", 100, std::nullopt, -100, true, {{}, {}}},
      {"shrink below 24 but not away", 100, std::nullopt, -77, false, {}},
      {"shrink leaving 1 byte", 100, std::nullopt, -99, false, {}},
      {"shrink beyond its size", 100, std::nullopt, -101, false, {}},
      {"largest padding grows", 100, 500, 10, true, {{100}, {510}}},
      {"largest padding shrinks", 100, 500, -300, true, {{100}, {200}}},
      {"another padding when the largest cannot", 80, 100, -80, true, {{}, {100}}},
      {"no padding can", 40, 100, -90, false, {}},
      {"inside the extension: grow", std::nullopt, 200, 40, true, {{}, {240}}},
      {"inside the extension: shrink", std::nullopt, 200, -176, true, {{}, {24}}},
      {"inside the extension: remove", std::nullopt, 200, -200, true, {{}, {}}},
      {"add 24 bytes", std::nullopt, std::nullopt, 24, true, {{24}, {}}},
      {"add 100 bytes", std::nullopt, std::nullopt, 100, true, {{100}, {}}},
      {"add 1 byte", std::nullopt, std::nullopt, 1, false, {}},
      {"add 23 bytes", std::nullopt, std::nullopt, 23, false, {}},
      {"shrink without padding", std::nullopt, std::nullopt, -1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileLayout layout;
    layout.top_padding_size = c.top;
    layout.extension_padding_size = c.inner;
    const Bytes file = asftest::BuildFile(layout);
    const asf::Header original = asftest::ParseFile(file);
    asf::Header header = original;
    const std::uint64_t target = asf::RenderedSize(header) + static_cast<std::uint64_t>(c.change);

    // ASSERT returns from the whole test, so a wrong answer here also skips the cases after it.
    ASSERT_EQ(asf::FitHeader(header, target), c.fits);
    if (!c.fits) {
      // A refused fit must leave the header equal to what was parsed, with nothing half changed.
      EXPECT_EQ(header, original);
      continue;
    }
    EXPECT_EQ(PaddingsOf(header), c.after);
    // The fitted header renders to the size asked and stays valid, with new
    // padding bytes zero and a new Padding object as the last child.
    const Bytes rendered = asf::RenderHeader(header, std::nullopt);
    // Besides being the right size, the rendered header is put in front of the original file's
    // bytes past its old header, so the re-parse finds the same Data object.
    ASSERT_EQ(rendered.size(), target);
    Bytes refitted = rendered;
    refitted.insert(refitted.end(),
                    file.begin() + static_cast<std::ptrdiff_t>(asftest::HeaderSizeOf(file)),
                    file.end());
    EXPECT_EQ(asftest::ParseFile(refitted), header);
    for (const auto& child : header.children) {
      if (const auto* p = std::get_if<asf::Padding>(&child.body)) {
        // Checks only top-level Paddings, and every byte of each body, not just the bytes that
        // were added.
        EXPECT_EQ(std::count(p->body.begin(), p->body.end(), 0), static_cast<long>(p->body.size()));
      }
    }
    // When the fixture had no top-level Padding but the fitted header has one, FitHeader created
    // it, and it must come last.
    if (!c.top && !c.after.top.empty()) {
      EXPECT_TRUE(std::holds_alternative<asf::Padding>(header.children.back().body));
    }
  }
}

}  // namespace
