#pragma once

#include <cstddef>

#include "wm_runtime.h"

// Writes a stored title as one line on standard output, in the character set
// of the current locale: the UTF-16LE text in value[0, byte_length) up to its
// first null code unit, then a line end. Never reads past byte_length. Off
// Windows, when standard output is a terminal, control characters (C0, DEL,
// C1) print as "?".
void PrintTitleLine(const BYTE* value, std::size_t byte_length);
