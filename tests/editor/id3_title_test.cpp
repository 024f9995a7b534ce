// The title the editor keeps in an ID3v2 tag: a tag it cannot rewrite
// safely, or one the title would take past its descriptor, keeps its bytes.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "asf_builder.h"
#include "id3_builder.h"
#include "id3_tag.h"
#include "title_attribute.h"

namespace {

namespace id3 = asftest::id3;
using asf::Bytes;
using asftest::Utf16;
using id3::TitleTag;

// The value of the header's first descriptor, where the tests keep the tag.
const Bytes& FirstDescriptorValue(const asf::Header& header) {
  for (const asf::Object& object : header.children) {
    if (const auto* ecd = std::get_if<asf::ExtendedContentDescription>(&object.body)) {
      return ecd->descriptors.at(0).value;
    }
  }
  throw std::logic_error("no Extended Content Description");
}

// Each of these keeps its bytes, whatever the title.
TEST(Id3Tag, KeepsATagThatCannotBeRewrittenSafely) {
  struct Case {
    const char* name;
    id3::Tag tag;
    std::function<void(Bytes&)> change = nullptr;
  };
  const auto with = [](id3::Tag tag, const std::function<void(id3::Tag&)>& change) {
    change(tag);
    return tag;
  };
  const id3::Tag v23 = TitleTag(3, id3::TextData(1, u"Old"), 32);
  const id3::Tag v24 = TitleTag(4, id3::TextData(3, u"Old"));
  const std::vector<Case> cases = {
      {"no title frame", with(v23, [](id3::Tag& t) { t.frames.pop_back(); })},
      {"title frame read-only", with(v23, [](id3::Tag& t) { t.frames[1].flags[0] = 0x20; })},
      {"2.4 title frame unsynchronised", with(v24, [](id3::Tag& t) { t.frames[1].flags[1] = 0x02; })},
      {"2.4 title frame read-only", with(v24, [](id3::Tag& t) { t.frames[1].flags[0] = 0x10; })},
      {"2.2 tag compressed", TitleTag(2, id3::TextData(0, u"Old")), [](Bytes& b) { b[5] = 0x40; }},
      {"a tag flag unknown", v23, [](Bytes& b) { b[5] = 0x10; }},
      {"version 2.5", v23, [](Bytes& b) { b[3] = 5; }},
      {"2.3 extended header with a CRC", with(v23, [](id3::Tag& t) { t.extended_header = true; }),
       [](Bytes& b) { b[14] = 0x80; }},
      {"tag size not syncsafe", v23, [](Bytes& b) { b[9] |= 0x80; }},
      {"2.4 frame size not syncsafe", v24, [](Bytes& b) { b[17] = 0x80; }},
      {"a frame past the tag", v23, [](Bytes& b) { b[17] = 0x7F; }},
      {"a frame identifier that is none", v23, [](Bytes& b) { b[10] = 't'; }},
      {"2.4 footer that does not repeat the header",
       with(v24, [](id3::Tag& t) { t.footer = true; }), [](Bytes& b) { b[b.size() - 1] ^= 1; }},
      {"2.4 footer cut off", with(v24, [](id3::Tag& t) { t.footer = true; }),
       [](Bytes& b) { b.resize(b.size() - 1); }},
      {"cut within the tag", v23, [](Bytes& b) { b.resize(b.size() - 33); }},
      {"not an ID3 tag", v23, [](Bytes& b) { b[0] = 'X'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tag = id3::BuildTag(c.tag);
    if (c.change) c.change(tag);
    EXPECT_FALSE(asf::id3::ParseEditableTag(tag).has_value());

    const Bytes file = asftest::BuildFile([&] {
      asftest::FileLayout layout;
      layout.extended_content = {{id3::Id3Descriptor(tag)}};
      return layout;
    }());
    asf::Header header = asftest::ParseFile(file);
    ASSERT_EQ(editor::WriteTitle(header, Utf16(u"New", false)), editor::TitleWrite::kChanged);
    EXPECT_EQ(FirstDescriptorValue(header), tag);
  }
}

// The descriptor's value has a 16-bit length: a tag the title would take
// past it keeps its bytes, while every other copy takes the title.
TEST(Id3Tag, ATagThatWouldOutgrowItsDescriptorKeepsItsBytes) {
  const Bytes tag = id3::BuildTag(TitleTag(3, id3::TextData(1, u"Old"), 100));
  asftest::FileLayout layout;
  layout.extended_content = {{id3::Id3Descriptor(tag)}};
  const Bytes file = asftest::BuildFile(layout);
  const asf::Header original = asftest::ParseFile(file);
  for (const std::size_t units : {std::size_t{32766}, std::size_t{32700}}) {
    SCOPED_TRACE(units);
    asf::Header header = original;
    ASSERT_EQ(editor::WriteTitle(header, Utf16(std::u16string(units, u'x'), false)),
              editor::TitleWrite::kChanged);
    const Bytes& value = FirstDescriptorValue(header);
    // The padding goes; the title frame's 9 bytes of data become 3 bytes of
    // encoding and mark and 2 a unit.
    const std::size_t rewritten = tag.size() - 100 - 9 + 3 + 2 * units;
    const bool fits = rewritten <= 0xFFFF;
    EXPECT_EQ(fits, units == 32700);
    EXPECT_EQ(value.size(), fits ? rewritten : tag.size());
    if (!fits) {
      EXPECT_EQ(value, tag);
    }
  }
}

}  // namespace
