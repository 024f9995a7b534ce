// What a command line asks for: decided once, from the arguments alone and
// before any file is opened, then carried out by the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "wm_runtime.h"

using Argument = std::basic_string_view<WCHAR>;

struct CommandLine {
  enum class Action { kRetitle, kQuery, kList, kHelp, kVersion, kRefused };

  Action action = Action::kRefused;
  std::vector<Argument> files;  // kRetitle, kQuery: one; kList: one or more
  Argument title;               // kRetitle
  bool null_separated = false;  // kList: NUL after each field, not TAB and LF
  // kRefused: why, in words (empty for no arguments at all), and the
  // argument at fault, if one is.
  std::string refusal;
  Argument culprit;
  bool usage = true;  // kRefused: the usage line follows (a slip in the arguments' shape)
};

// The specified contract, kept on Windows: FILE and TITLE by position, any
// further argument ignored; --help or --version alone.
CommandLine ParseSpecified(int argc, WCHAR* argv[]);

// POSIX conventions. Options stand anywhere before "--", after which every
// argument is an operand. An argument that begins with "-" (and is not "-"
// alone) is an option, unless it stands where a FILE goes and `shell` finds
// a file of that name. A slip is refused before any file is opened: an
// unknown option, more than two operands, or a TITLE that names an ASF file
// (what a wildcard that matched several files gives).
CommandLine ParsePosix(int argc, WCHAR* argv[], const platform::Shell& shell);
