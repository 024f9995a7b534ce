// What the fuzz targets share: a check that aborts with a message (libFuzzer
// and the replay driver report an abort as a finding), and a title derived
// from the input so that raw files work as seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition)                                    \
  do {                                                           \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition); \
  } while (false)

// FNV-1a over the input: picks the title variant, so any file is a seed.
inline std::uint64_t Digest(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001B3u;
  }
  return hash;
}

// A new title as UTF-16 without a terminating null: empty, short, long
// enough to outgrow most headers' padding, astral characters (surrogate
// pairs), or the longest title the file format stores (32,766 units plus
// the null make 65,534 bytes).
inline std::u16string TitleFor(std::uint64_t digest) {
  const std::uint64_t length_seed = digest >> 8;
  switch (digest % 6) {
    case 0:
      return u"";
    case 1:
      return u"Fuzz";
    case 2:
      return std::u16string(1 + length_seed % 200, static_cast<char16_t>(u'a' + length_seed % 26));
    case 3:
      return std::u16string(2000 + length_seed % 3000, u'\u00e9');
    case 4: {
      std::u16string title;
      for (std::uint64_t i = 0; i < 1 + length_seed % 300; ++i) title += u"\U0001F3B5";
      return title;
    }
    default:
      return std::u16string(32766, u'Z');
  }
}

}  // namespace fuzz
