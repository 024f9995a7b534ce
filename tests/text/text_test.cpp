/*
 * Checks the text conversions. DecodeArgument turns valid UTF-8 into UTF-16 and carries each other
 * byte b as the lone surrogate 0xDC00+b. EncodeFileName reverses that. The lossy functions use
 * U+FFFD instead. Utf16LeText reads stored little-endian units.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Arguments, DecodeUtf8AndCarryOtherBytesAsLoneSurrogates) {
  struct Case {
    std::string bytes;
    std::u16string decoded;
  };
  // The literals are split, as in "a\xFF" "b", because \xFFb would otherwise run on as one hex
  // escape.
  const std::vector<Case> cases = {
      {"plain", u"plain"},
      {"Caf\xC3\xA9", u"Caf\u00E9"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", u"\u6771\u4EAC"},
      {"\xF0\x9F\x8C\x99", u"\U0001F319"},
      {"a\xFF" "b", u"a\xDCFF" "b"},           // never valid in UTF-8
      {"\xC3", u"\xDCC3"},                      // truncated sequence
      {"\xC0\xAF", u"\xDCC0\xDCAF"},            // overlong
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // above U+10FFFF
      {"\xE9t\xE9", u"\xDCE9t\xDCE9"},          // Latin-1 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(text::DecodeArgument(c.bytes), c.decoded);
    EXPECT_EQ(text::EncodeFileName(c.decoded), c.bytes);  // a path round-trips
  }
}

// Zero is left out as a first byte, since no file name holds a null byte. The second bytes cover
// ASCII, continuation bytes, the lead byte C3 and FF. Pairs are concatenated, so a lead byte can
// meet the next pair's byte and sequences span pair boundaries.
TEST(Arguments, EveryByteSequenceRoundTripsAsAFileName) {
  std::string all_pairs;
  for (int first = 1; first < 256; ++first) {
    for (int second : {0x41, 0x80, 0xA0, 0xBF, 0xC3, 0xFF}) {
      all_pairs.push_back(static_cast<char>(first));
      all_pairs.push_back(static_cast<char>(second));
    }
  }
  EXPECT_EQ(text::EncodeFileName(text::DecodeArgument(all_pairs)), all_pairs);
}

// DC10 would stand for byte 0x10, but that byte is ASCII and decodes as U+0010, so no decoding
// yields it.
TEST(Arguments, LoneSurrogatesThatNoDecodingMakesAreNoFileName) {
  EXPECT_EQ(text::EncodeFileName(u"a\xD800"), std::nullopt);
  EXPECT_EQ(text::EncodeFileName(u"\xDC10"), std::nullopt);
}

// Where nothing may be refused (a title read from an ID3 tag, one written
// into it), what no character stands for becomes U+FFFD.
TEST(LossyText, UndecodableBytesAndLoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string decoded;
  };
  // As with arguments, the overlong C0 AF is replaced byte by byte, giving two U+FFFD.
  const std::vector<Case> decodes = {
      {"Caf\xC3\xA9 \xF0\x9F\x8C\x99", u"Caf\u00E9 \U0001F319"},
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},                      // truncated sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
  };
  for (const Case& c : decodes) {
    SCOPED_TRACE(c.utf8);
    const auto bytes = reinterpret_cast<const std::uint8_t*>(c.utf8.data());
    EXPECT_EQ(text::DecodeUtf8Lossy({bytes, c.utf8.size()}), c.decoded);
  }

  struct Units {
    std::u16string units;
    std::optional<std::string> exact;  // EncodeText()
    std::string lossy;                 // EncodeUtf8Lossy()
  };
  // U+1F319 is the pair D83C DF19 in UTF-16 and F0 9F 8C 99 in UTF-8. Each unpaired half becomes
  // EF BF BD.
  const std::vector<Units> encodes = {
      {u"\u6771\U0001F319", "\xE6\x9D\xB1\xF0\x9F\x8C\x99", "\xE6\x9D\xB1\xF0\x9F\x8C\x99"},
      {u"a\xD800", std::nullopt, "a\xEF\xBF\xBD"},                  // a high half alone
      {u"\xDC00\xD800", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair the wrong way round
  };
  for (const Units& c : encodes) {
    SCOPED_TRACE(c.lossy);
    EXPECT_EQ(text::EncodeText(c.units), c.exact);
    // IsUnicodeText must agree with whether EncodeText succeeds.
    EXPECT_EQ(text::IsUnicodeText(c.units), c.exact.has_value());
    EXPECT_EQ(text::EncodeUtf8Lossy(c.units), c.lossy);
  }
}

TEST(StoredText, UnitsUpToTheFirstNullAndNoOddTrailingByte) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::u16string text;
  };
  // Bytes 3C D8 19 DF are the units D83C DF19 in little-endian order. A zero unit ends the text,
  // and a lone final byte is dropped.
  const std::vector<Case> cases = {
      {{'A', 0, 0x3C, 0xD8, 0x19, 0xDF}, u"A\U0001F319"},
      {{'a', 0, 0, 0, 'b', 0}, u"a"},
      {{'a', 0, 'b'}, u"a"},
      {{}, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::Utf16LeText(c.bytes), c.text);
  }
  // The euro sign is written as AC 20, with no byte-order mark and no terminator.
  EXPECT_EQ(text::ToUtf16Le(u"A\u20AC"), (std::vector<std::uint8_t>{'A', 0, 0xAC, 0x20}));
}

}  // namespace
