// The padding policy: which Padding absorbs a change of the header's size,
// and the layout a replacement leaves so that later title changes are made
// in place.
#include "padding_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asf_builder.h"
#include "header.h"
#include "title_attribute.h"
#include "walk.h"
#include "write_plan.h"
#include "writer_layouts.h"

namespace {

using asf::Bytes;
using asftest::CopiesFarApartLayout;
using asftest::EveryCopyLayout;
using asftest::FileLayout;
using asftest::TitleAcrossAPageLayout;
using asftest::WindowsLayout;

std::string NameOf(const asf::Object& object) {
  if (const auto* padding = std::get_if<asf::Padding>(&object.body)) {
    std::string name(1, 'P');
    name += std::to_string(24 + padding->body.size());
    return name;
  }
  const std::pair<std::string_view, const char*> names[] = {
      {asftest::guid_text::kContentDescription, "CD"},
      {asftest::guid_text::kFileProperties, "FP"},
      {asftest::guid_text::kStreamProperties, "SP"},
      {asftest::guid_text::kExtendedContentDescription, "ECD"},
      {asftest::guid_text::kMetadata, "MD"},
      {asftest::guid_text::kMetadataLibrary, "ML"},
      {asftest::guid_text::kLanguageList, "LL"},
      {asftest::guid_text::kDigitalSignature, "DS"},
  };
  for (const auto& [guid, name] : names) {
    if (object.id == asftest::GuidFromText(guid)) return name;
  }
  return "?";
}

// The header's objects in file order, each Padding with its whole size
// ("CD FP SP HE[P4000] P100"), or without the Padding objects: what a layout
// must keep.
std::string Describe(const asf::Header& header, bool with_padding = true) {
  std::string out;
  const auto add = [&](const asf::Object& object, std::string& to) {
    if (!with_padding && std::holds_alternative<asf::Padding>(object.body)) return;
    if (!to.empty() && to.back() != '[') to += ' ';
    to += NameOf(object);
  };
  for (const asf::Object& child : header.children) {
    if (const auto* extension = std::get_if<asf::HeaderExtension>(&child.body)) {
      out += out.empty() ? "HE[" : " HE[";
      for (const asf::Object& inner : extension->children) add(inner, out);
      out += ']';
    } else {
      add(child, out);
    }
  }
  return out;
}

// A header as parsed from a built file, and the file's bytes after it.
struct Built {
  asf::Header header;
  Bytes file;
};

Built Build(const FileLayout& layout) {
  Bytes file = asftest::BuildFile(layout);
  return {asftest::ParseFile(file), std::move(file)};
}

// The header renders to its size and parses back to itself.
void ExpectParsesBack(const asf::Header& header, const Bytes& file) {
  Bytes bytes = asf::RenderHeader(header, std::nullopt);
  ASSERT_EQ(bytes.size(), asf::RenderedSize(header));
  bytes.insert(bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(asftest::HeaderSizeOf(file)),
               file.end());
  EXPECT_EQ(asftest::ParseFile(bytes), header);
}

TEST(PaddingPolicy, FitsTheSizeWithTheFirstCandidateTaken) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> top;    // whole size of a Padding last among the Header's children
    std::optional<std::uint64_t> inner;  // whole size of a Padding in the Header Extension
    std::int64_t change;                 // target size minus current size
    const char* after;                   // nullptr: no candidate fits
  };
  const Case cases[] = {
      {"same size", 100, std::nullopt, 0, "CD FP SP HE[] P100"},
      {"grow", 100, std::nullopt, 50, "CD FP SP HE[] P150"},
      {"shrink to the 24-byte minimum", 100, std::nullopt, -76, "CD FP SP HE[] P24"},
      {"remove by its whole size", 100, std::nullopt, -100, "CD FP SP HE[]"},
      {"the first padding in file order", 100, 500, 10, "CD FP SP HE[P510] P100"},
      {"a later one when the first cannot", 100, 40, -100, "CD FP SP HE[P40]"},
      {"a new padding right after the title", std::nullopt, std::nullopt, 24, "CD P24 FP SP HE[]"},
      {"shrink below 24 but not away", 100, std::nullopt, -77, nullptr},
      {"shrink beyond its size", 100, std::nullopt, -101, nullptr},
      {"add fewer bytes than a Padding object", std::nullopt, std::nullopt, 23, nullptr},
      {"shrink without padding", std::nullopt, std::nullopt, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLayout layout;
    layout.top_padding_size = c.top;
    layout.extension_padding_size = c.inner;
    const Built built = Build(layout);
    asf::Header header = built.header;
    const std::uint64_t size = asf::RenderedSize(header) + static_cast<std::uint64_t>(c.change);

    const editor::PlacesAsRead read = editor::PlacesOf(built.header);
    const editor::Layout current = editor::LayoutOf(header);
    const std::vector<editor::Layout> fitted =
        editor::CandidateLayouts(current, read, editor::LayOutForEdits(current), size);
    ASSERT_EQ(!fitted.empty(), c.after != nullptr);
    if (fitted.empty()) continue;
    editor::ApplyLayout(header, fitted.front());
    EXPECT_EQ(Describe(header), c.after);
    EXPECT_EQ(asf::RenderedSize(header), size);
    ExpectParsesBack(header, built.file);
  }
}

// [FP SP HE[] ECD CD P2000], the lyrics in the ECD as long as puts the
// Content Description at `offset`.
FileLayout ContentDescriptionAt(std::uint64_t offset) {
  FileLayout layout;
  layout.content_description_position = 99;
  layout.paddings_at = {{99, 2000}};
  const auto lyrics = [&layout](std::size_t units) {
    layout.extended_content = {{asftest::StringDescriptor(u"WM/Lyrics", std::u16string(units, u'l'))}};
    return asftest::BuildFile(layout);
  };
  const std::size_t at = *asftest::FindChild(lyrics(0), asftest::guid_text::kContentDescription);
  if (*asftest::FindChild(lyrics((offset - at) / 2), asftest::guid_text::kContentDescription) !=
      offset) {
    throw std::logic_error("no lyrics put the Content Description there");
  }
  return layout;
}

TEST(PaddingPolicy, InPlaceTakesThePaddingThatKeepsTheChangeInOnePage) {
  struct Case {
    const char* name;
    FileLayout layout;
    std::u16string title;
    editor::WritePlan::Way way;
    // The bytes after the header, where not the built file's: the file as
    // large as a sparse one can be.
    std::optional<std::uint64_t> bytes_after_header = std::nullopt;
  };
  FileLayout before_title;  // [FP SP HE[P] P CD]
  before_title.extension_padding_size = 400;
  before_title.top_padding_size = 400;
  before_title.content_description_position = 99;
  FileLayout far_first = WindowsLayout();  // [FP SP HE[P] ECD CD P]
  far_first.top_padding_size = 100;
  far_first.extended_content = {
      {asftest::StringDescriptor(u"WM/Lyrics", std::u16string(3000, u'l'))}};
  far_first.content_description_position = 4;
  // A title of 22 units makes a Content Description of 88 bytes; a longer
  // one changes the bytes from its size field to the end of the moved
  // padding's prefix: 3900 + 88 + 2 * (64 - 22) + 24 = 4096.
  FileLayout stale_below_4_gib;  // [CD P FP SP HE[]]
  stale_below_4_gib.paddings_at = {{1, 400}};
  stale_below_4_gib.file_size_field = 123456;
  FileLayout stale_above_4_gib = stale_below_4_gib;
  stale_above_4_gib.file_size_field = std::uint64_t{5} << 30;
  const std::vector<Case> cases = {
      {"a change that ends on a page boundary", ContentDescriptionAt(3900),
       std::u16string(64, u'e'), editor::WritePlan::Way::kInPlace},
      {"a change one unit past a page boundary", ContentDescriptionAt(3900),
       std::u16string(65, u'e'), editor::WritePlan::Way::kReplace},
      {"a change that starts on a page boundary", ContentDescriptionAt(4096 - 16),
       u"A title longer than the one it replaces", editor::WritePlan::Way::kInPlace},
      {"File Size stale below 4 GiB, the file past it", stale_below_4_gib,
       u"A title longer than the one it replaces", editor::WritePlan::Way::kInPlace,
       (std::uint64_t{5} << 30) + 12345},
      {"File Size stale past 4 GiB, the file below it", stale_above_4_gib,
       u"A title longer than the one it replaces", editor::WritePlan::Way::kInPlace},
      {"the padding after the title, not the far one first in file order", far_first,
       u"A title longer than the one it replaces", editor::WritePlan::Way::kInPlace},
      {"paddings before the title, within its page", before_title,
       u"A title longer than the one it replaces", editor::WritePlan::Way::kInPlace},
      {"shorter: a new padding after the title", FileLayout{}, u"",
       editor::WritePlan::Way::kInPlace},
      {"the only padding more than a page away", WindowsLayout(),
       u"A title longer than the one it replaces", editor::WritePlan::Way::kReplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLayout layout = c.layout;
    layout.content_description = asftest::ContentFields(u"A title of some length");
    const Built built = Build(layout);
    asf::Header edited = built.header;
    ASSERT_EQ(editor::WriteTitle(edited, asftest::Utf16(c.title, false)),
              editor::TitleWrite::kChanged);
    const auto header_size = static_cast<std::ptrdiff_t>(asftest::HeaderSizeOf(built.file));
    const std::span<const std::uint8_t> on_disk(built.file.data(),
                                                static_cast<std::size_t>(header_size));
    const std::uint64_t bytes_after_header =
        c.bytes_after_header.value_or(built.file.size() - on_disk.size());
    const editor::WritePlan plan =
        editor::PlanWrite(edited, editor::DescribeAsRead(built.header), on_disk,
                          bytes_after_header, 4096);
    EXPECT_EQ(plan.way, c.way);
    if (plan.way != editor::WritePlan::Way::kInPlace) continue;
    // One aligned page is all that is written, and the file so written
    // holds the new title and its true size.
    EXPECT_EQ(plan.changed_page.begin % editor::kAtomicWriteSize, 0u);
    EXPECT_LE(plan.changed_page.end - plan.changed_page.begin, editor::kAtomicWriteSize);
    Bytes written = editor::HeaderWritten(plan, on_disk);
    written.insert(written.end(), built.file.begin() + header_size, built.file.end());
    EXPECT_EQ(editor::ReadTitle(asftest::ParseFile(written)), asftest::Utf16(c.title));
    const std::size_t file_size_at =
        *asftest::FindChild(written, asftest::guid_text::kFileProperties) + 24 + 16;
    EXPECT_EQ(asftest::GetLe(written, file_size_at, 8), on_disk.size() + bytes_after_header);
  }
}

// A file with several hard links goes in place where the change fits, unless
// it is split off its other names; where it needs a new file, it is split,
// rewritten keeping its links, or refused, as asked. A file of one name is
// replaced whatever the rule.
TEST(PaddingPolicy, AFileWithSeveralHardLinksIsWrittenAsItsRuleAsks) {
  using editor::WritePlan;
  using runtime::HardLinks;
  struct Case {
    std::size_t title_units;  // 64 fit in place, 65 need a new file
    std::uint64_t links;
    HardLinks rule;
    WritePlan::Way way;
  } const cases[] = {
      {64, 1, HardLinks::kSplit, WritePlan::Way::kInPlace},
      {64, 2, HardLinks::kRefuse, WritePlan::Way::kInPlace},
      {64, 2, HardLinks::kKeep, WritePlan::Way::kInPlace},
      {64, 2, HardLinks::kSplit, WritePlan::Way::kSplit},
      {65, 1, HardLinks::kRefuse, WritePlan::Way::kReplace},
      {65, 2, HardLinks::kRefuse, WritePlan::Way::kRefuse},
      {65, 2, HardLinks::kSplit, WritePlan::Way::kSplit},
      {65, 3, HardLinks::kKeep, WritePlan::Way::kKeepLinks},
  };
  FileLayout layout = ContentDescriptionAt(3900);
  layout.content_description = asftest::ContentFields(u"A title of some length");
  const Built built = Build(layout);
  const std::span<const std::uint8_t> on_disk(built.file.data(),
                                              asftest::HeaderSizeOf(built.file));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.title_units) + " units, " + std::to_string(c.links) + " links");
    const std::u16string title(c.title_units, u'e');
    asf::Header edited = built.header;
    ASSERT_EQ(editor::WriteTitle(edited, asftest::Utf16(title, false)),
              editor::TitleWrite::kChanged);
    const WritePlan plan =
        editor::PlanWrite(edited, editor::DescribeAsRead(built.header), on_disk,
                          built.file.size() - on_disk.size(), 4096, {c.links, c.rule});
    EXPECT_EQ(plan.way, c.way);
    // Every way but in place writes the whole header.
    Bytes written = editor::HeaderWritten(plan, on_disk);
    if (plan.way != WritePlan::Way::kInPlace) {
      EXPECT_EQ(written, plan.bytes);
    }
    written.insert(written.end(), built.file.begin() + static_cast<std::ptrdiff_t>(on_disk.size()),
                   built.file.end());
    EXPECT_EQ(editor::ReadTitle(asftest::ParseFile(written)), asftest::Utf16(title));
  }
}

TEST(PaddingPolicy, LayoutForEditsKeepsTheObjectsAndPutsRoomAfterEachTitle) {
  struct Case {
    const char* name;
    FileLayout layout;
    const char* tight;  // the layout with no bytes to spare
    bool one_page;      // every title change up to 255 units stays in one page
  };
  FileLayout signed_layout = WindowsLayout();
  signed_layout.top_padding_size = 300;  // [FP SP HE[P] ECD P DS CD]: covered, kept
  signed_layout.signature_position = 5;
  const std::vector<Case> cases = {
      {"Windows", WindowsLayout(), "FP SP HE[] ECD CD P524", true},
      {"every copy", EveryCopyLayout(), "CD P524 FP SP HE[MD P524 ML P524] ECD P524", true},
      {"title across a page boundary", TitleAcrossAPageLayout(), "FP SP HE[] ECD P? CD P524", true},
      {"copies too far apart for one page", CopiesFarApartLayout(), "CD P524 FP SP HE[] ECD P524",
       false},
      {"padding a signature covers stays", signed_layout, "FP SP HE[P4000] ECD P300 DS CD P524",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = Build(c.layout);
    const editor::EditLayout edits = editor::LayOutForEdits(editor::LayoutOf(built.header));
    const std::uint64_t tight = edits.tight.size();

    for (const std::uint64_t spare : {std::uint64_t{0}, std::uint64_t{5000}}) {
      asf::Header laid_out = built.header;
      const std::optional<editor::Layout> layout = editor::Spread(edits, tight + spare);
      ASSERT_TRUE(layout);
      editor::ApplyLayout(laid_out, *layout);
      EXPECT_EQ(asf::RenderedSize(laid_out), tight + spare);
      EXPECT_EQ(Describe(laid_out, false), Describe(built.header, false));
      EXPECT_EQ(editor::TitleEditsStayInOnePage(editor::LayoutOf(laid_out)), c.one_page);
      ExpectParsesBack(laid_out, built.file);
      if (spare == 0) {
        // "P?" stands for a spacer whose size depends on where the page ends.
        std::string described = Describe(laid_out);
        std::string expected = c.tight;
        if (const auto at = expected.find("P?"); at != std::string::npos) {
          const auto end = described.find(' ', at);
          ASSERT_EQ(described.substr(0, at), expected.substr(0, at));
          described = described.substr(0, at) + "P?" + described.substr(end);
        }
        EXPECT_EQ(described, expected);
      }
    }
    EXPECT_FALSE(editor::Spread(edits, tight - 1));
  }
}

// Where each object sits that a title change must leave where it is: all
// but the objects that hold the title and the Padding right after each, and
// where each such padding ends.
std::vector<std::pair<std::uint64_t, std::string>> FixedObjects(const asf::Header& header) {
  std::vector<std::pair<std::uint64_t, std::string>> fixed;
  std::optional<std::pair<bool, std::size_t>> last_holder;  // its list and index
  asf::ForEachObject(header, [&](const asf::Object& object, const auto& position) {
    const bool holder = !editor::TitleCopies(object).empty();
    const bool holders_padding =
        std::holds_alternative<asf::Padding>(object.body) && last_holder &&
        *last_holder == std::pair{position.in_extension, position.index - 1};
    if (holder) last_holder = std::pair{position.in_extension, position.index};
    if (holders_padding) {
      fixed.emplace_back(position.offset + asf::RenderedSize(object), "the end of a title's padding");
    } else if (!holder) {
      fixed.emplace_back(position.offset, NameOf(object));
    }
  });
  return fixed;
}

TEST(PaddingPolicy, AfterOneReplacementATitleChangeMovesNothingButTheTitles) {
  for (const auto& [name, layout] : asftest::LayoutsKeptInOnePage()) {
    SCOPED_TRACE(name);
    const Built built = Build(layout);
    Bytes file = built.file;
    asf::Header header = built.header;
    bool first = true;
    // Titles of up to 255 units, the longest taking the most bytes any
    // copy gives them: 3 a unit in UTF-8, for an ID3v2.4 tag.
    const std::pair<std::size_t, char16_t> titles[] = {
        {35, u't'}, {255, u't'}, {0, u't'}, {255, u'\u984c'}, {100, u't'}, {255, u'\u984c'}};
    for (const auto& [units, unit] : titles) {
      SCOPED_TRACE(std::to_string(units) + " units");
      asf::Header edited = header;
      ASSERT_EQ(editor::WriteTitle(edited, asftest::Utf16(std::u16string(units, unit), false)),
                editor::TitleWrite::kChanged);
      const std::size_t header_size = asftest::HeaderSizeOf(file);
      const editor::WritePlan plan =
          editor::PlanWrite(edited, editor::DescribeAsRead(header), std::span(file).first(header_size),
                            file.size() - header_size, 4096);
      EXPECT_FALSE(plan.breaks_signature);
      Bytes next = editor::HeaderWritten(plan, std::span(file).first(header_size));
      next.insert(next.end(), file.begin() + static_cast<std::ptrdiff_t>(header_size), file.end());
      const asf::Header after = asftest::ParseFile(next);
      if (!first) {
        // Each title's own padding takes its change.
        EXPECT_EQ(plan.way, editor::WritePlan::Way::kInPlace);
        EXPECT_EQ(FixedObjects(after), FixedObjects(header));
      }
      first = false;
      file = std::move(next);
      header = after;
    }
  }
}

}  // namespace
