#pragma once

#include <cstddef>

#include "wm_runtime.h"

// Sets the locale the output follows from the user's environment (LC_ALL,
// LC_CTYPE, LANG). Windows sets every category, as its contract says. Off
// Windows only the character set plays a part in what is printed, and
// PrintTitleLine sets that category alone, and only for a title that needs
// it: printable ASCII is the same bytes in every character set a locale may
// name, and loading a locale's files is most of what a single retitle costs
// beyond its reads and its write.
void SetOutputLocale();

// Writes a stored title as one line on standard output, in the character set
// of the output's locale: the UTF-16LE text in value[0, byte_length) up to its
// first null code unit, then a line end. Never reads past byte_length. Off
// Windows, when standard output is a terminal, control characters (C0, DEL,
// C1) print as "?".
void PrintTitleLine(const BYTE* value, std::size_t byte_length);
