/*
 * Turns the program's arguments into a CommandLine: ParseWindows reads a fixed FILE [TITLE] form,
 * while ParsePosix takes options anywhere before the end of options. ParsePosix makes two passes
 * up to EndOfOptions: the first collects flags and answers help or version at once, and the second
 * gathers operands, skips known options and refuses unknown ones. It then checks the combinations
 * in a fixed order, the first failure winning, and picks one action: apply, list, query or
 * retitle. Refused and Asking build the results; a refusal carries a reason and, where one is
 * known, the culprit argument and a hint.
 */
#include "command_line.h"

#include <algorithm>
#include <optional>
#include <string>

#include "text.h"

namespace {

// A lone "-" is not an option, because the size must be above 1, so it is kept as an operand.
bool IsOption(text::Utf16View argument) { return argument.size() > 1 && argument[0] == TEXT('-'); }

bool IsListOption(text::Utf16View argument) { return argument == TEXT("--list"); }
bool IsApplyOption(text::Utf16View argument) { return argument == TEXT("--apply"); }
bool IsNullOption(text::Utf16View argument) {
  return argument == TEXT("-0") || argument == TEXT("--null");
}
bool IsSplitOption(text::Utf16View argument) { return argument == TEXT("--split-links"); }
bool IsKeepOption(text::Utf16View argument) { return argument == TEXT("--keep-links"); }
bool IsUndoOption(text::Utf16View argument) { return argument == TEXT("--undo"); }
bool IsNoUndoOption(text::Utf16View argument) { return argument == TEXT("--no-undo"); }
bool IsDryRunOption(text::Utf16View argument) {
  return argument == TEXT("-n") || argument == TEXT("--dry-run");
}

// Where the options end: at the first "--" that is not the FILE of --undo.
std::vector<text::Utf16View>::const_iterator EndOfOptions(
    const std::vector<text::Utf16View>& arguments) {
  // Skipping the argument after --undo makes "--" its FILE rather than the end of options: for
  // --undo -- a -- b the end is the second "--". An --undo given last has nothing to skip.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (*it == TEXT("--")) return it;
    if (IsUndoOption(*it) && it + 1 != arguments.end()) ++it;
  }
  return arguments.end();
}

constexpr const char* kDashTitleHint =
    "a title that starts with \"-\" goes after \"--\": asftitle -- FILE TITLE";

// Only refusal and culprit are set; every other field keeps CommandLine's defaults.
CommandLine Refused(std::string why, text::Utf16View culprit = {}) {
  CommandLine line;
  line.refusal = std::move(why);
  line.culprit = culprit;
  return line;
}

CommandLine Asking(CommandLine::Action action) {
  CommandLine line;
  line.action = action;
  return line;
}

}  // namespace

CommandLine ParseWindows(int argc, WCHAR* argv[]) {
  // With no arguments at all the refusal has an empty reason.
  if (argc < 2) return Refused("");
  const text::Utf16View first = argv[1];
  // --help and --version count only as the sole argument; otherwise argv[1] is the FILE and
  // argv[2] the TITLE, and any further arguments are not read.
  if (argc == 2 && first == TEXT("--help")) return Asking(CommandLine::Action::kHelp);
  if (argc == 2 && first == TEXT("--version")) return Asking(CommandLine::Action::kVersion);
  CommandLine line = Asking(argc == 2 ? CommandLine::Action::kQuery : CommandLine::Action::kRetitle);
  line.files.push_back(first);
  if (argc > 2) line.title = argv[2];
  return line;
}

CommandLine ParsePosix(int argc, WCHAR* argv[], const platform::Shell& shell) {
  // min(argc, 1) skips the program name and still yields an empty list when argc is 0.
  const std::vector<text::Utf16View> arguments(argv + std::min(argc, 1), argv + argc);
  const auto end_of_options = EndOfOptions(arguments);

  // The options first, wherever they stand: help or version answer alone.
  bool list = false;
  bool apply = false;
  bool null_separated = false;
  bool split_links = false;
  bool keep_links = false;
  bool no_undo = false;
  bool dry_run = false;
  int undo_options = 0;
  std::optional<text::Utf16View> undo_file;
  // Help or version returns before any combination is checked: --list --apply -h asks for help
  // rather than being refused.
  for (auto it = arguments.begin(); it != end_of_options; ++it) {
    const text::Utf16View argument = *it;
    if (IsUndoOption(argument)) {
      // Every --undo is counted so that a repeat can be refused later; a later one's FILE replaces
      // an earlier one's.
      ++undo_options;
      // Its FILE, even one that reads as an option.
      if (it + 1 != end_of_options) undo_file = *++it;
      continue;
    }
    if (argument == TEXT("-h") || argument == TEXT("--help")) {
      return Asking(CommandLine::Action::kHelp);
    }
    if (argument == TEXT("-V") || argument == TEXT("--version")) {
      return Asking(CommandLine::Action::kVersion);
    }
    if (IsNoUndoOption(argument)) no_undo = true;
    if (IsDryRunOption(argument)) dry_run = true;
    if (IsListOption(argument)) list = true;
    if (IsApplyOption(argument)) apply = true;
    if (IsNullOption(argument)) null_separated = true;
    if (IsSplitOption(argument)) split_links = true;
    if (IsKeepOption(argument)) keep_links = true;
  }

  std::vector<text::Utf16View> operands;
  bool apply_option_after_file = false;
  // Every argument is walked, including those after "--": there nothing is read as an option, and
  // the "--" itself is dropped.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const text::Utf16View argument = *it;
    if (it == end_of_options) continue;
    const bool option_place = it < end_of_options;
    if (option_place && IsUndoOption(argument)) {
      // Skips the FILE that the first pass took for --undo, so it never becomes an operand.
      if (it + 1 != end_of_options) ++it;
      continue;
    }
    // Notes whether -n or --no-undo came after a FILE, so that the later refusal that they go with
    // --apply can add the dash-title hint.
    if (option_place && (IsNoUndoOption(argument) || IsDryRunOption(argument))) {
      // After a FILE, "-n" is more likely a title than a dry run.
      apply_option_after_file = apply_option_after_file || !operands.empty();
      continue;
    }
    if (option_place &&
        (IsListOption(argument) || IsApplyOption(argument) || IsNullOption(argument) ||
         IsSplitOption(argument) || IsKeepOption(argument))) {
      continue;
    }
    if (option_place && IsOption(argument)) {
      // A file whose name begins with "-" is taken where a FILE goes.
      const bool file_place = list || operands.empty();
      // For asftitle a.wma -x there is already one operand, so -x is not in a FILE place: it is
      // refused, with the hint to put the title after "--".
      if (!file_place || !shell.Exists(argument)) {
        CommandLine line = Refused("unknown option", argument);
        if (!list && !apply && operands.size() == 1) {
          line.hint = kDashTitleHint;
        }
        return line;
      }
    }
    operands.push_back(argument);
  }

  if (list && apply) return Refused("--list and --apply do not go together");
  if (null_separated && !list && !apply) return Refused("-0 (--null) goes with --list or --apply");
  // When several of --undo, --no-undo and -n are given, the message names the first of them in
  // that order.
  if (undo_options > 0 || no_undo || dry_run) {
    const char* words = undo_options > 0 ? "--undo" : no_undo ? "--no-undo" : "-n (--dry-run)";
    if (!apply) {
      CommandLine line = Refused(std::string(words) + " goes with --apply");
      if (!list && operands.size() == 1 && apply_option_after_file) line.hint = kDashTitleHint;
      return line;
    }
  }
  if (undo_options > 1) return Refused("--undo is given twice");
  if (undo_options > 0 && no_undo) return Refused("--undo and --no-undo do not go together");
  // --undo given as the last option, or given an empty argument, leaves no usable FILE.
  if (undo_options > 0 && (!undo_file || undo_file->empty())) {
    return Refused("--undo needs a FILE");
  }
  if (undo_file == TEXT("-")) {
    CommandLine line = Refused("--undo needs a FILE, not \"-\"");
    line.hint = "without --undo, the undo list goes to standard output";
    return line;
  }
  if (split_links && keep_links) return Refused("--split-links and --keep-links do not go together");
  // With neither link option given, hard links are refused.
  const runtime::HardLinks hard_links = split_links  ? runtime::HardLinks::kSplit
                                         : keep_links ? runtime::HardLinks::kKeep
                                                      : runtime::HardLinks::kRefuse;
  const bool links_option = hard_links != runtime::HardLinks::kRefuse;
  const char* links_words = split_links ? "--split-links" : "--keep-links";
  if (links_option && list) {
    return Refused(std::string(links_words) + " goes with a retitle or --apply, not --list");
  }
  if (apply) {
    // The culprit is the second operand, the first one beyond the LIST.
    if (operands.size() > 1) return Refused("--apply takes one LIST", operands[1]);
    CommandLine line = Asking(CommandLine::Action::kApply);
    // A LIST of "-", or no LIST at all, leaves files empty.
    if (!operands.empty() && operands.front() != TEXT("-")) line.files = std::move(operands);
    line.null_separated = null_separated;
    line.hard_links = hard_links;
    // With no --undo, undo_file is an empty view.
    line.undo_file = undo_file.value_or(text::Utf16View());
    line.no_undo = no_undo;
    line.dry_run = dry_run;
    return line;
  }
  if (list) {
    if (operands.empty()) return Refused("--list needs at least one FILE");
    CommandLine line = Asking(CommandLine::Action::kList);
    line.files = std::move(operands);
    line.null_separated = null_separated;
    return line;
  }
  // With no operand the refusal has an empty reason, as ParseWindows gives when there are no
  // arguments.
  if (operands.empty()) return Refused("");
  if (operands.size() > 2) {
    // With a.wma and a glob expanding to b.wma and c.wma, the culprit is c.wma, the third operand.
    return Refused("an argument beyond FILE and TITLE (a wildcard that matched several files?)",
                   operands[2]);
  }
  if (operands.size() == 1) {
    // A link option with a lone FILE is refused, because a query writes nothing.
    if (links_option) {
      return Refused(std::string(links_words) + " goes with a retitle or --apply: a query writes nothing");
    }
    CommandLine line = Asking(CommandLine::Action::kQuery);
    line.files = std::move(operands);
    return line;
  }
  const text::Utf16View title = operands[1];
  // A lone surrogate is what decoding made of bytes that are not UTF-8: such a
  // title could not be stored as the user typed it.
  if (!text::IsUnicodeText(title)) {
    CommandLine line = Refused("the new title is not valid UTF-8");
    line.usage = false;
    return line;
  }
  // A TITLE that names an ASF file is refused: asftitle *.wma expanding to a.wma and b.wma would
  // otherwise retitle a.wma as "b.wma".
  if (shell.IsAsfFile(title)) {
    return Refused("the TITLE names an ASF file (a wildcard that matched two files?)", title);
  }
  CommandLine line = Asking(CommandLine::Action::kRetitle);
  line.files.push_back(operands[0]);
  line.title = title;
  line.hard_links = hard_links;
  return line;
}
