// Conversions between the bytes POSIX passes around and the UTF-16 text the
// command works with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One UTF-16 code unit as the system passes text: wchar_t on Windows, where
// it is 16 bits wide, char16_t elsewhere.
#ifdef _WIN32
using Utf16Unit = wchar_t;
#else
using Utf16Unit = char16_t;
#endif
using Utf16 = std::basic_string<Utf16Unit>;
using Utf16View = std::basic_string_view<Utf16Unit>;

// Decodes UTF-8 into UTF-16. A byte that is not part of a valid sequence
// becomes the lone surrogate U+DC00 + byte (only U+DC80..U+DCFF arise), so
// EncodeFileName() gives back the exact bytes.
Utf16 DecodeArgument(std::string_view bytes);

// The inverse of DecodeArgument(): the bytes of a file name. Returns nothing
// for a lone surrogate that DecodeArgument() cannot have produced.
std::optional<std::string> EncodeFileName(Utf16View name);

// Whether `text` holds no lone surrogate: what DecodeArgument() made of bytes
// that are not UTF-8, or a title stored as no UTF-16 writer would.
bool IsUnicodeText(Utf16View text);

// UTF-16 to UTF-8, exactly, whatever the locale; nothing for a lone
// surrogate, which no UTF-8 can give back.
std::optional<std::string> EncodeText(Utf16View text);

}  // namespace platform
