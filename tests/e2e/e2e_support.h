// Running the built asftitle program and outside readers as child processes,
// and reading the few header fields the end-to-end checks need straight from
// a file's bytes (without the project's own parser).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asf_builder.h"
#include "files.h"

namespace e2e {

using asf::Bytes;

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path, or a name looked up on PATH) with standard
// input from /dev/null, the caller's environment without any locale
// variables plus `environment` ("NAME=value" entries), in `directory` when
// given. Output is collected in files, so a child that writes much cannot
// block.
ProcessResult Run(const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment = {},
                  const std::filesystem::path& directory = {});

// Runs like Run(), with standard output (or standard error) on a
// pseudo-terminal, as a user at a terminal runs a program. The terminal
// passes the output through unchanged ("\n" stays "\n").
// `meanwhile`, where given, is called with the child's process ID once it
// has started.
enum class Stream { kOutput, kErrors };
ProcessResult RunOnTerminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment = {},
                            const std::filesystem::path& directory = {},
                            Stream stream = Stream::kOutput,
                            const std::function<void(pid_t)>& meanwhile = {});

// Runs like Run(), calling `meanwhile` with the child's process ID once it
// has started.
ProcessResult RunWhile(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment,
                       const std::filesystem::path& directory,
                       const std::function<void(pid_t)>& meanwhile);

// The asftitle program under test.
std::string AsftitleBinary();

// Runs asftitle FILE TITLE in the UTF-8 locale (or the one given).
ProcessResult RunAsftitle(const std::filesystem::path& file, std::string_view title,
                          std::string_view locale = "C.UTF-8");

// The executable found on PATH under `name`; nothing when there is none.
std::optional<std::string> FindOnPath(std::string_view name);

std::uint64_t InodeOf(const std::filesystem::path& path);

// ffprobe's line for the file's title tag (the tag's value and a line feed;
// nothing for an empty tag).
ProcessResult FfprobeTitle(const std::filesystem::path& file);

// Debian's interpreter, which carries Debian's mutagen (another python3 on
// PATH may not).
inline constexpr const char* kSystemPython = "/usr/bin/python3";

bool MutagenAvailable();

// What mutagen shows of one file: its file-level attributes named "title" in
// any case, or why it could not read the file.
struct MutagenView {
  std::string error;
  std::vector<std::pair<std::string, std::string>> titles;  // name, value
};

// One mutagen start for all the files.
std::vector<MutagenView> MutagenTitles(const std::vector<std::filesystem::path>& files);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(std::u16string_view text);
// The UTF-16LE text of `bytes` up to the first null code unit, as UTF-8.
std::string Utf8FromUtf16Le(const std::uint8_t* bytes, std::size_t length);

// What the checks read from a file's header, walked by declared sizes.
struct HeaderFacts {
  std::uint64_t header_size = 0;                 // the QWORD at offset 16
  std::uint64_t object_count = 0;                // Number of Header Objects, as stated
  std::uint64_t objects_walked = 0;              // the children the header's size holds
  std::optional<std::uint64_t> file_size_field;  // File Properties' File Size
  bool broadcast = false;                        // File Properties' flag bit 0
  std::optional<std::string> title;              // Content Description title, UTF-8
};
// Adds a test failure, and returns what it found so far, when the header's
// layout does not hold.
HeaderFacts ReadHeaderFacts(const Bytes& file);

// The invariants of every successful retitling: the bytes after the header
// are the original's bytes after its header, File Size is the real size
// (unless Broadcast is set; for a file cut short, see
// asftest::FileSizeAfterRetitling), the child count is true, and the header
// either kept its size or grew by whole 4 KiB blocks. `label` names the file
// in failure messages.
void ExpectMediaKeptAndSizesRight(const Bytes& original, const Bytes& edited,
                                  const std::string& label);

}  // namespace e2e
