// The title's text as printed off Windows, for the query's line and the
// listing's records alike, and what a terminal must not be sent.
#pragma once

#include <cstddef>
#include <string>

#include "wm_runtime.h"

namespace platform {

// Whether standard output is a terminal.
bool OutputIsTerminal();

// C0 controls, DEL and C1 controls: on a terminal, text holding one could
// move the cursor, rewrite the screen or send the terminal commands.
bool IsControl(char32_t code_point);

// The UTF-16LE text in value[0, byte_length), up to its first null code unit,
// in the character set of the current locale ("?" for a character it cannot
// show). With `to_terminal`, control characters (C0, DEL, C1) become "?" too.
// Never reads past byte_length.
std::string TitleText(const BYTE* value, std::size_t byte_length, bool to_terminal);

}  // namespace platform
