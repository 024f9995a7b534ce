#include <unistd.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "text.h"
#include "title_output.h"
#include "title_text.h"

namespace {

bool IsMinimalLocale() {
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// One character in the locale's character set, or "?" where it has none.
void AppendCharacter(std::string& line, char32_t code_point, bool minimal_locale) {
  if (minimal_locale) {
    line.push_back(code_point <= 0xFF ? static_cast<char>(code_point) : '?');
    return;
  }
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  const std::size_t length = std::wcrtomb(bytes, static_cast<wchar_t>(code_point), &state);
  if (length == static_cast<std::size_t>(-1)) {
    line.push_back('?');
  } else {
    line.append(bytes, length);
  }
}

}  // namespace

namespace platform {

bool OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool IsControl(char32_t code_point) {
  return code_point < 0x20 || code_point == 0x7F || (code_point >= 0x80 && code_point <= 0x9F);
}

std::string TitleText(const BYTE* value, std::size_t byte_length, bool to_terminal) {
  const bool minimal_locale = IsMinimalLocale();
  const text::Utf16 units = text::Utf16LeText({value, byte_length});
  std::string line;
  for (std::size_t i = 0; i < units.size();) {
    const text::Utf16Character character = text::CharacterAt(units, i);
    i += character.length;
    if (character.IsLoneSurrogate() || (minimal_locale && character.length == 2)) {
      // A lone surrogate is no character; in the minimal locale each half
      // of a pair is a unit of its own, and neither converts.
      line.append(character.length, '?');
    } else if (to_terminal && IsControl(character.value)) {
      line.push_back('?');
    } else {
      AppendCharacter(line, character.value, minimal_locale);
    }
  }
  return line;
}

}  // namespace platform

// Set where the title is printed, once it is known (title_output.h).
void SetOutputLocale() {}

void PrintTitleLine(const BYTE* value, std::size_t byte_length) {
  const text::Utf16 units = text::Utf16LeText({value, byte_length});
  if (!std::ranges::all_of(units, [](char16_t unit) { return unit >= 0x20 && unit < 0x7F; })) {
    std::setlocale(LC_CTYPE, "");
  }
  // A terminal shows controls as "?", as ls shows file names; a pipe or a
  // file gets the stored text, which is what scripts need.
  std::string line = platform::TitleText(value, byte_length, platform::OutputIsTerminal());
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}
