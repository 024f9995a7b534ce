// What the command line needs from the system where it follows POSIX
// conventions (Linux): facts about paths, for the checks made on the
// arguments before any file is opened, and words on standard error for what
// went wrong. Windows keeps the rules of the system the program drives there
// (nothing on standard error, arguments after the second ignored) and has no
// shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"
#include "wm_runtime.h"

namespace platform {

// What tells one file from another, whatever names lead to it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

class Shell {
 public:
  // Whether `path` names a file of any kind (a dangling link does not).
  virtual bool Exists(text::Utf16View path) const = 0;
  // Whether `path` names a regular file that starts as an ASF file does.
  virtual bool IsAsfFile(text::Utf16View path) const = 0;
  // The file `path` names, links followed; nothing where none is found.
  virtual std::optional<FileIdentity> Identity(text::Utf16View path) const = 0;
  // The file standard output writes to; nothing where it is closed.
  virtual std::optional<FileIdentity> OutputIdentity() const = 0;

  // The whole of the file `path`, or of standard input where `path` is
  // empty. A failure is told on standard error and its status returned.
  virtual HRESULT ReadList(text::Utf16View path, std::string* bytes) const = 0;

  // One line on standard error: "asftitle: WORDS", then ": CULPRIT" when
  // there is one, then " (HINT)" when there is one.
  virtual void Refused(std::string_view words, text::Utf16View culprit,
                       std::string_view hint) const = 0;
  // One line on standard error naming the file, the cause in words and the
  // status: "asftitle: FILE: CAUSE (NAME, 0xVALUE)". Where one status
  // covers several causes, the file is looked at again to tell which.
  virtual void Failed(text::Utf16View file, HRESULT status) const = 0;

  // One record of a listing on standard output: FILE, TAB, TITLE, LF; with
  // `null_separated`, FILE, NUL, TITLE, NUL. FILE is the name's bytes as
  // given; TITLE is the UTF-16LE text in value[0, byte_length), up to its
  // first null, in UTF-8 whatever the locale (on a terminal, controls as
  // "?"). Where no record could give the title back (a lone surrogate), or
  // the line form could not be read back as it stands (off a terminal: a
  // tab or line feed in the name or the title, a title that ends in CR, a
  // name that starts with a byte-order mark), prints no record, says so on
  // standard error and returns E_INVALIDARG. Records are written whole, a
  // group's at once; a failed write is told and its status returned, and
  // where it failed part way in a regular file, the file is cut back to its
  // last whole record.
  virtual HRESULT ListRecord(text::Utf16View file, const BYTE* value, std::size_t byte_length,
                             bool null_separated) const = 0;
  // Whether standard output is a terminal.
  virtual bool StandardOutputIsTerminal() const = 0;
  // Creates the file `path` for an undo list, with mode 0666 less the umask,
  // and sends the records of ListRecord, FlushOutput and MakeOutputDurable
  // there instead of standard output. A name that exists (a symbolic link,
  // even a dangling one, too) is refused with a line that says so: an undo
  // list is never overwritten. With `check_only`, only that refusal is
  // made, and nothing is created. A failure is told and its status returned.
  virtual HRESULT CreateUndoList(text::Utf16View path, bool check_only) const = 0;
  // Flushes standard output; a failure is told and its status returned.
  virtual HRESULT FlushOutput() const = 0;
  // Flushes standard output and, where it is a regular file, makes it
  // durable, its name too: what is written so far survives a crash. A pipe
  // or a terminal keeps nothing a crash could lose. A failure is told and
  // its status returned.
  virtual HRESULT MakeOutputDurable() const = 0;

  // Keeps a descriptor (a copy of `fd`) for the file system of the file
  // open as `fd`, one for each file system, until FlushFileSystems, and
  // returns that file system's device; nothing where no descriptor is left
  // to keep.
  virtual std::optional<std::uint64_t> HoldFileSystem(int fd) const = 0;
  // Flushes each file system held (syncfs), lets them go, and returns the
  // devices whose flush failed.
  virtual std::vector<std::uint64_t> FlushFileSystems() const = 0;
  // From now on SIGINT, SIGTERM and SIGHUP (those not ignored when the
  // process began) only ask the run to stop, for StopSignal to tell; a
  // second one ends the process as it would have.
  virtual void CatchStopSignals() const = 0;
  // The name of the signal that asked the run to stop ("SIGINT"), or empty.
  virtual std::string_view StopSignal() const = 0;

  // How many descriptors this process may have open at once (RLIMIT_NOFILE),
  // at most `cap`.
  virtual std::size_t DescriptorLimit(std::size_t cap) const = 0;

  // Where standard error is a terminal and the batch has run for about a
  // second, "done of total" files on one line, rewritten in place a few
  // times a second and left until the next replaces it; a line on standard
  // error clears it first, and a record on standard output, where that is
  // the same terminal, takes its place (the line drawn again below it).
  // EndProgress() clears it.
  virtual void Progress(std::size_t done, std::size_t total) const = 0;
  virtual void EndProgress() const = 0;
  // Where standard error is a terminal, one line: "asftitle: WORDS".
  virtual void Summary(std::string_view words) const = 0;
  // Where standard error is a terminal and a copy of the file store has run
  // for about a second, how far it is (`done` of `total` bytes) on the same
  // line; cleared when done == total, where the copy's line is shown.
  virtual void CopyProgress(std::uint64_t done, std::uint64_t total) const = 0;

 protected:
  ~Shell() = default;
};

// The shell of this process: its files, its standard output and error
// (POSIX systems only).
const Shell& ProcessShell();

}  // namespace platform
