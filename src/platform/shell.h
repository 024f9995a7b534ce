// What the command line needs from the system where it follows POSIX
// conventions (Linux): facts about paths, for the checks made on the
// arguments before any file is opened, and words on standard error for what
// went wrong. Windows keeps its specified contract (nothing on standard
// error, arguments after the second ignored) and has no shell.
#pragma once

#include <cstddef>
#include <string_view>

#include "wm_runtime.h"

namespace platform {

using Text = std::basic_string_view<WCHAR>;

class Shell {
 public:
  // Whether `path` names a file of any kind (a dangling link does not).
  virtual bool Exists(Text path) const = 0;
  // Whether `path` names a regular file that starts as an ASF file does.
  virtual bool IsAsfFile(Text path) const = 0;

  // One line on standard error: "asftitle: WORDS", then ": CULPRIT" when
  // there is one.
  virtual void Refused(std::string_view words, Text culprit) const = 0;
  // One line on standard error naming the file, the cause in words and the
  // status: "asftitle: FILE: CAUSE (NAME, 0xVALUE)". Where one status
  // covers several causes, the file is looked at again to tell which.
  virtual void Failed(Text file, HRESULT status) const = 0;

  // One record of a listing on standard output: FILE, TAB, TITLE, LF; with
  // `null_separated`, FILE, NUL, TITLE, NUL. The title is value[0,
  // byte_length) as the query prints it. Where the line form could not be
  // split again (a tab or line feed in the name or the title, off a
  // terminal), prints no record but says so on standard error, and returns
  // false.
  virtual bool ListRecord(Text file, const BYTE* value, std::size_t byte_length,
                          bool null_separated) const = 0;

 protected:
  ~Shell() = default;
};

// The shell of this process: its files, its standard output and error
// (POSIX systems only).
const Shell& ProcessShell();

}  // namespace platform
