#pragma once

#include <cstddef>

#include "wm_runtime.h"

// Sets the locale the output follows from the user's environment (LC_ALL,
// LC_CTYPE, LANG). Windows sets every category, as its contract says; off
// Windows only the character set plays a part in what is printed, and
// setting that category alone spares every run the loading of the others.
void SetOutputLocale();

// Writes a stored title as one line on standard output, in the character set
// of the current locale: the UTF-16LE text in value[0, byte_length) up to its
// first null code unit, then a line end. Never reads past byte_length. Off
// Windows, when standard output is a terminal, control characters (C0, DEL,
// C1) print as "?".
void PrintTitleLine(const BYTE* value, std::size_t byte_length);
