#include <climits>
#include <clocale>
#include <cstdio>

#include "title_output.h"

void SetOutputLocale() { std::setlocale(LC_ALL, ""); }

void PrintTitleLine(const BYTE* value, std::size_t byte_length) {
  // Whole UTF-16 units only, and at most INT_MAX of them for the precision.
  const std::size_t units = byte_length / sizeof(WCHAR);
  const int precision = units < INT_MAX ? static_cast<int>(units) : INT_MAX;
  // The C runtime's own wprintf, not the C99 one that mingw-w64 puts in its
  // place for C++: converting each unit into the locale's code page, with "?"
  // for one that has no character there, and the console and text-mode line
  // end, are the runtime's behaviour. "%ls" is a wide string to both; the
  // precision stops it at the first null or after the last whole unit.
  __ms_wprintf(L"%.*ls\n", precision, reinterpret_cast<const wchar_t*>(value));
}
