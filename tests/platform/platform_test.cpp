/*
 * Checks title printing, exit-code mapping and failure wording against fixed expected text.
 * Printed turns UTF-16 code units into the little-endian bytes PrintTitleLine takes, sets LC_ALL
 * for a single call, captures standard output, and restores the environment and the C locale. The
 * tests cover per-locale conversion, stopping at a null or at the length, ExitCodeFor, and how the
 * shell words a failure while a cause is recorded.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exit_status.h"
#include "failure_cause.h"
#include "shell.h"
#include "title_output.h"

namespace {

std::string Printed(const char* locale, std::u16string_view title) {
  std::vector<BYTE> value;
  for (char16_t unit : title) {
    // Low byte first: U+00E9 becomes E9 then 00.
    value.push_back(static_cast<BYTE>(unit & 0xFF));
    value.push_back(static_cast<BYTE>(unit >> 8));
  }
  // A missing locale returns a marker that fails the comparison and names the locale, instead of
  // comparing output made in a fallback locale.
  if (std::setlocale(LC_ALL, locale) == nullptr) return "<no locale " + std::string(locale) + ">";
  // The C library locale is C during the call, so the C.UTF-8 cases pass only if the printing
  // takes its locale from LC_ALL in the environment.
  std::setlocale(LC_ALL, "C");
  // The output's locale is the user's, from the environment, as a run has it.
  const char* const before = std::getenv("LC_ALL");
  // Copied, because setenv can invalidate the pointer getenv returned.
  const std::string kept = before != nullptr ? before : "";
  ::setenv("LC_ALL", locale, 1);
  testing::internal::CaptureStdout();
  PrintTitleLine(value.data(), value.size());
  // Flushes buffered output into the capture before reading it.
  std::fflush(stdout);
  std::string printed = testing::internal::GetCapturedStdout();
  if (before != nullptr) {
    ::setenv("LC_ALL", kept.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  // Leaves the C locale for the tests that follow.
  std::setlocale(LC_ALL, "C");
  return printed;
}

TEST(TitleLine, ConvertsToTheLocaleCharacterByCharacter) {
  struct Case {
    const char* locale;
    std::u16string title;
    std::string printed;
  };
  // In C, a character above U+00FF gives one '?' per code unit, so U+6771 plus the two surrogates
  // of U+1F319 give three.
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
  // Units 'a', 'b', null, 'c'.
  const BYTE value[] = {'a', 0, 'b', 0, 0, 0, 'c', 0};
  std::setlocale(LC_ALL, "C");
  testing::internal::CaptureStdout();
  // Three bytes hold one whole unit and a lone half, so only "a" prints; the full array stops at
  // the null unit before 'c'.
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
  // 0x80070100 carries code 0x100, which an 8-bit exit status would truncate to 0, so it is
  // expected as 1.
  for (const Case& c : std::vector<Case>{{S_OK, 0},
                                         {S_FALSE, 0},
                                         {E_INVALIDARG, 0x57},
                                         {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 2},
                                         {ASF_E_NOTFOUND, 0xF0},
                                         {MakeStatus(0x80070100u), 1},
                                         {MakeStatus(0xC00D0000u), 1}}) {
    EXPECT_EQ(runtime::ExitCodeFor(c.status), c.code) << std::hex << c.status;
  }
}

// A cause the file store recorded words the one failure it was recorded
// for: the next file's line says what its own status says.
TEST(FailureLine, WordsARecordedCauseOnce) {
  using runtime::FailureCause;
  const platform::Shell& shell = platform::ProcessShell();
  const struct {
    const char* name;
    HRESULT second;
    std::string second_line;
  } cases[] = {
      {"the same status", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
       "asftitle: b.wma: the change needs a new file, which cannot replace this one "
       "(ERROR_NOT_SUPPORTED, 0x80070032)\n"},
      {"another status", E_ACCESSDENIED,
       "asftitle: b.wma: access denied (E_ACCESSDENIED, 0x80070005)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each case, so both start with the same recorded cause; the first failure uses it
    // up and the second gets only its own status's words.
    runtime::LastFailureCause() = FailureCause::kMountPoint;
    testing::internal::CaptureStderr();
    shell.Failed(u"a.wma", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    shell.Failed(u"b.wma", c.second);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "asftitle: a.wma: the file is a mount point (bind-mounted) and the change needs a "
              "new file (ERROR_NOT_SUPPORTED, 0x80070032)\n" +
                  c.second_line);
  }
}

}  // namespace
