// The ID3v2 tag kept in an "ID3" descriptor, below the readers' tests (in
// tests/e2e): the cases of the format those fixtures do not reach, the title
// read in each text encoding, and the title frame rewritten.
#include "id3_tag.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "asf_builder.h"
#include "id3_builder.h"

namespace {

namespace id3 = asftest::id3;
using asf::Bytes;
using asftest::Utf16;
using id3::TitleTag;

TEST(Id3Tag, ReadsTheTitleFrameInEveryEncodingUpToItsFirstNull) {
  struct Case {
    const char* name;
    std::uint8_t version;
    Bytes title_data;
    std::u16string title;
    std::optional<Bytes> second_title_data = std::nullopt;  // a second title frame after it
  };
  const std::vector<Case> cases = {
      {"Latin-1", 3, id3::TextData(0, u"Caf\u00E9"), u"Caf\u00E9"},
      {"UTF-16, little-endian mark", 2, id3::TextData(1, u"\u6771\u4EAC"), u"\u6771\u4EAC"},
      {"UTF-16, big-endian mark", 3, {1, 0xFE, 0xFF, 0x00, 'B', 0x00, 'E'}, u"BE"},
      {"UTF-16 without a mark", 3, {1, 'N', 0, 'o', 0}, u"No"},
      {"UTF-16BE", 4, id3::TextData(2, u"\U0001F319"), u"\U0001F319"},
      {"UTF-8", 4, id3::TextData(3, u"\u00C5 \U0001F3B5"), u"\u00C5 \U0001F3B5"},
      {"UTF-8, an invalid byte", 4, {3, 'a', 0xC3, 'b'}, u"a\uFFFDb"},
      {"up to the first null", 3, {1, 0xFF, 0xFE, 'A', 0, 0, 0, 'B', 0}, u"A"},
      {"an unknown encoding", 3, {9, 'x'}, u""},
      {"no data", 3, {}, u""},
      {"two title frames: the first", 3, id3::TextData(1, u"First"), u"First",
       id3::TextData(1, u"Second")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id3::Tag source = TitleTag(c.version, c.title_data);
    if (c.second_title_data) source.frames.push_back({"TIT2", *c.second_title_data, {}});
    const Bytes tag = id3::BuildTag(source);
    const auto parsed = asf::id3::ParseEditableTag(tag);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(asf::id3::TitleText(tag, *parsed), Utf16(c.title, false));
  }
}

// A 2.4 title frame grouped and with a data length: the group stays, the
// length goes; the footer and the bytes after the tag follow; every other
// frame keeps its bytes.
TEST(Id3Tag, RewritesA24TitleFrameKeepingItsGroupAndWhatFollowsTheTag) {
  id3::Tag source = TitleTag(4, {0x05, 0x00, 0x00, 0x00, 0x04, 3, 'O', 'l', 'd'});
  source.frames[1].flags = {0x40, 0x41};  // status kept; grouped, data length
  source.footer = true;
  Bytes tag = id3::BuildTag(source);
  tag.insert(tag.end(), {'t', 'a', 'i', 'l'});
  const auto parsed = asf::id3::ParseEditableTag(tag);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(asf::id3::TitleText(tag, *parsed), Utf16(u"Old", false));

  const Bytes retitled = asf::id3::Retitled(tag, *parsed, Utf16(u"N\u00E9w", false));
  id3::Tag expected = source;
  expected.frames[1] = {"TIT2", {0x05, 3, 'N', 0xC3, 0xA9, 'w'}, {0x40, 0x40}};
  Bytes expected_bytes = id3::BuildTag(expected);
  expected_bytes.insert(expected_bytes.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(retitled, expected_bytes);
}

// Padding takes the change while it can, in 2.3 with the extended header's
// padding size kept true; a tag without padding grows and shrinks.
TEST(Id3Tag, ThePaddingTakesTheChangeWhereTheTagHasAny) {
  struct Case {
    const char* name;
    std::size_t padding;
    std::u16string title;
    std::size_t padding_after;
    Bytes after_padding = {};  // kept behind the zeros, byte for byte
  };
  // "Old" in UTF-16 with its mark: 9 bytes of frame data.
  const Bytes album_frame = {'T', 'A', 'L', 'B', 0, 0, 0, 2, 0, 0, 0, 'A'};
  const std::vector<Case> cases = {
      {"longer, within the padding", 40, u"Twenty units of text", 40 + 9 - 43},
      {"longer, past the padding", 10, u"Twenty units of text", 0},
      {"shorter, into the padding", 10, u"", 10 + 6},
      {"longer, no padding", 0, u"Longer", 0},
      {"shorter, no padding", 0, u"O", 0},
      {"a frame after the padding, longer within it", 40, u"Twenty units of text", 40 + 9 - 43,
       album_frame},
      {"a frame after the padding, longer past it: one zero stays before the frame", 10,
       u"Twenty units of text", 1, album_frame},
      {"a frame after the padding, shorter", 10, u"", 10 + 6, album_frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id3::Tag source = TitleTag(3, id3::TextData(1, u"Old"), c.padding);
    source.extended_header = true;
    source.after_padding = c.after_padding;
    const Bytes tag = id3::BuildTag(source);
    const Bytes retitled = asf::id3::Retitled(tag, *asf::id3::ParseEditableTag(tag), Utf16(c.title, false));
    id3::Tag expected = source;
    expected.frames[1].data = id3::TextData(1, c.title);
    expected.padding = c.padding_after;
    EXPECT_EQ(retitled, id3::BuildTag(expected));
  }
}

// A 2.4 extended header, plain or with the update flag (whose data is one
// length byte), is stepped over by its own size: the title behind it is read
// and rewritten, the extended header kept.
TEST(Id3Tag, ReadsAndRewritesTheTitleBehindA24ExtendedHeader) {
  for (const bool update_flag : {false, true}) {
    SCOPED_TRACE(update_flag ? "with the update flag" : "no flag set");
    id3::Tag source = TitleTag(4, id3::TextData(3, u"Old"), 20);
    source.extended_header = true;
    source.update_flag = update_flag;
    const Bytes tag = id3::BuildTag(source);
    const auto parsed = asf::id3::ParseEditableTag(tag);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(asf::id3::TitleText(tag, *parsed), Utf16(u"Old", false));

    id3::Tag expected = source;
    expected.frames[1].data = id3::TextData(3, u"Newer");
    expected.padding = 18;
    EXPECT_EQ(asf::id3::Retitled(tag, *parsed, Utf16(u"Newer", false)), id3::BuildTag(expected));
  }
}

// Sizes past 127 take more than one syncsafe byte: the tag's size, and a
// 2.4 frame's. The expected header bytes are written out here by hand.
TEST(Id3Tag, SizesPast127AreWrittenSevenBitsAByte) {
  struct Case {
    std::size_t units;
    std::array<std::uint8_t, 4> frame_size;  // 1 + units
    std::array<std::uint8_t, 4> tag_size;    // 10 + 1 + units
  };
  const Case cases[] = {
      {200, {0, 0, 0x01, 0x49}, {0, 0, 0x01, 0x53}},
      {20000, {0, 0x01, 0x1C, 0x21}, {0, 0x01, 0x1C, 0x2B}},
  };
  const id3::Tag source{4, {{"TIT2", id3::TextData(3, u"Old"), {}}}};
  const Bytes tag = id3::BuildTag(source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    // Byte by byte: GCC 12's release warnings take a vector's growing
    // inserts here for a copy out of bounds.
    Bytes expected;
    const auto append = [&expected](std::initializer_list<std::uint8_t> bytes) {
      for (const std::uint8_t byte : bytes) expected.push_back(byte);
    };
    append({'I', 'D', '3', 4, 0, 0});
    for (const std::uint8_t byte : c.tag_size) expected.push_back(byte);
    append({'T', 'I', 'T', '2'});
    for (const std::uint8_t byte : c.frame_size) expected.push_back(byte);
    append({0, 0, 3});
    expected.resize(expected.size() + c.units, 'x');
    EXPECT_EQ(asf::id3::Retitled(tag, *asf::id3::ParseEditableTag(tag),
                                 Utf16(std::u16string(c.units, u'x'), false)),
              expected);
  }
}

}  // namespace
