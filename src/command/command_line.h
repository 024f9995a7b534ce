// What a command line asks for: decided once, from the arguments alone and
// before any file is opened, then carried out by the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "store_settings.h"
#include "text.h"
#include "wm_runtime.h"

struct CommandLine {
  enum class Action { kRetitle, kQuery, kList, kApply, kHelp, kVersion, kRefused };

  Action action = Action::kRefused;
  // kRetitle, kQuery: one; kList: one or more; kApply: the LIST, or none
  // for standard input
  std::vector<text::Utf16View> files;
  text::Utf16View title;        // kRetitle
  bool null_separated = false;  // kList, kApply: NUL after each field, not TAB and LF
  // kRetitle, kApply: a file with several hard links whose change needs a
  // new file is refused, split or rewritten in place
  runtime::HardLinks hard_links = runtime::HardLinks::kRefuse;
  // kApply: the file the undo list is written to, which the run creates
  // (none: standard output); or no undo list at all; or a dry run, which
  // prints the records of the files that would change and changes nothing
  text::Utf16View undo_file;
  bool no_undo = false;
  bool dry_run = false;
  // kRefused: why, in words (empty for no arguments at all), the argument
  // at fault, if one is, and what to do instead, if anything.
  std::string refusal;
  text::Utf16View culprit;
  std::string hint;
  bool usage = true;  // kRefused: the usage line follows (a slip in the arguments' shape)
};

// The Windows rules, those of the system the program drives there: FILE and
// TITLE by position, any further argument ignored; --help or --version alone.
CommandLine ParseWindows(int argc, WCHAR* argv[]);

// POSIX conventions. Options stand anywhere before "--", after which every
// argument is an operand. An argument that begins with "-" (and is not "-"
// alone) is an option, unless it stands where a FILE goes and `shell` finds
// a file of that name. "--apply" takes at most one operand, the LIST ("-" or
// none: standard input), and "--undo FILE" (the argument after it is FILE,
// whatever it reads as), "--no-undo" or "-n" ("--dry-run"). "--split-links"
// and "--keep-links" go with a retitle or --apply, one of them. A slip is refused before any file is
// opened: an unknown option, more than two operands, a TITLE that names an
// ASF file (what a wildcard that matched several files gives), or an option
// with what it does not go with.
CommandLine ParsePosix(int argc, WCHAR* argv[], const platform::Shell& shell);
