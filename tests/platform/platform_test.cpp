#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "exit_status.h"
#include "text.h"
#include "title_output.h"

namespace {

TEST(Arguments, DecodeUtf8AndCarryOtherBytesAsLoneSurrogates) {
  struct Case {
    std::string bytes;
    std::u16string decoded;
  };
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
    EXPECT_EQ(platform::DecodeArgument(c.bytes), c.decoded);
    EXPECT_EQ(platform::EncodeFileName(c.decoded), c.bytes);  // a path round-trips
  }
}

TEST(Arguments, EveryByteSequenceRoundTripsAsAFileName) {
  std::string all_pairs;
  for (int first = 1; first < 256; ++first) {
    for (int second : {0x41, 0x80, 0xA0, 0xBF, 0xC3, 0xFF}) {
      all_pairs.push_back(static_cast<char>(first));
      all_pairs.push_back(static_cast<char>(second));
    }
  }
  EXPECT_EQ(platform::EncodeFileName(platform::DecodeArgument(all_pairs)), all_pairs);
}

TEST(Arguments, LoneSurrogatesThatNoDecodingMakesAreNoFileName) {
  EXPECT_EQ(platform::EncodeFileName(u"a\xD800"), std::nullopt);
  EXPECT_EQ(platform::EncodeFileName(u"\xDC10"), std::nullopt);
}

std::string Printed(const char* locale, std::u16string_view title) {
  std::vector<BYTE> value;
  for (char16_t unit : title) {
    value.push_back(static_cast<BYTE>(unit & 0xFF));
    value.push_back(static_cast<BYTE>(unit >> 8));
  }
  if (std::setlocale(LC_ALL, locale) == nullptr) return "<no locale " + std::string(locale) + ">";
  testing::internal::CaptureStdout();
  PrintTitleLine(value.data(), value.size());
  std::fflush(stdout);
  std::string printed = testing::internal::GetCapturedStdout();
  std::setlocale(LC_ALL, "C");
  return printed;
}

TEST(TitleLine, ConvertsToTheLocaleCharacterByCharacter) {
  struct Case {
    const char* locale;
    std::u16string title;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"C.UTF-8", u"Caf\u00E9 \u6771\u4EAC \U0001F319", "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8C\x99\n"},
      {"C.UTF-8", u"a\xD800z\xDC00", "a?z?\n"},  // lone surrogates
      {"C.UTF-8", u"\xDE00\xD83C", "??\n"},      // halves in the wrong order
      {"C", u"Caf\u00E9\u00FF", "Caf\xE9\xFF\n"},  // U+0000..U+00FF as their byte
      {"C", u"\u6771\U0001F319", "???\n"},       // each unit on its own
      {"POSIX", u"\u0100", "?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(Printed(c.locale, c.title), c.printed);
  }
}

TEST(TitleLine, StopsAtTheFirstNullAndNeverReadsPastTheLength) {
  const BYTE value[] = {'a', 0, 'b', 0, 0, 0, 'c', 0};
  std::setlocale(LC_ALL, "C");
  testing::internal::CaptureStdout();
  PrintTitleLine(value, 3);  // 'a' and half a unit
  PrintTitleLine(value, sizeof value);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nab\n");
}

TEST(ExitCode, NoFailureEverReadsAsSuccess) {
  struct Case {
    HRESULT status;
    int code;
  };
  for (const Case& c : std::vector<Case>{{S_OK, 0},
                                         {S_FALSE, 0},
                                         {E_INVALIDARG, 0x57},
                                         {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 2},
                                         {ASF_E_NOTFOUND, 0xF0},
                                         {MakeStatus(0x80070100u), 1},
                                         {MakeStatus(0xC00D0000u), 1}}) {
    EXPECT_EQ(platform::ExitCodeFor(c.status), c.code) << std::hex << c.status;
  }
}

}  // namespace
