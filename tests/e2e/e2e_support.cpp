/*
 * Starts programs as child processes for the end-to-end checks, collects what they write, and
 * reads a few ASF header fields straight from a file's bytes. Run, RunWhile and RunOnTerminal all
 * go through RunWithOutput. It builds the child's argument and environment arrays before fork and
 * sends each output stream to a temporary file or to a given descriptor. It then calls a callback
 * with the child's ID, waits for the child, and reads the files back. RunOnTerminal's callback
 * reads the pseudo-terminal to its end before that wait. ReadHeaderFacts walks the header's
 * children by their declared sizes, and ExpectMediaKeptAndSizesRight compares two such walks.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

// Declared for the walk over the caller's environment in RunWithOutput.
extern char** environ;

namespace e2e {
namespace {

// Matches LC_* entries of any name plus LANG and LANGUAGE. These are dropped from the child's
// environment, so only the caller's explicit entries set its locale.
bool IsLocaleVariable(std::string_view entry) {
  return entry.starts_with("LC_") || entry.starts_with("LANG=") ||
         entry.starts_with("LANGUAGE=");
}

std::string ReadAll(std::FILE* file) {
  std::string text;
  // Rewinds first. The child wrote through a duplicate of this stream's descriptor, which shares
  // its file offset, so the offset sits at the end of the output when this runs.
  std::rewind(file);
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

// A temporary file for a child's output; closed (and so removed) at scope end.
struct OutputFile {
  // tmpfile gives nullptr on failure, which RunWithOutput checks before any use.
  std::FILE* file = std::tmpfile();
  ~OutputFile() {
    if (file != nullptr) std::fclose(file);
  }
};

// A descriptor closed at scope end.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A pseudo-terminal whose output processing is off, so what a program
// writes to `terminal` is read from `controller` byte for byte.
void OpenTerminal(Descriptor& controller, Descriptor& terminal) {
  // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal. grantpt
  // and unlockpt must both succeed before the other end can be opened.
  controller.fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (controller.fd < 0 || ::grantpt(controller.fd) != 0 || ::unlockpt(controller.fd) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  terminal.fd = ::open(::ptsname(controller.fd), O_RDWR | O_NOCTTY);
  termios settings{};
  if (terminal.fd < 0 || ::tcgetattr(terminal.fd, &settings) != 0) {
    throw std::runtime_error("cannot open the pseudo-terminal");
  }
  // Clearing OPOST stops output processing, so a line feed reaches the controller as a line feed,
  // not as carriage return plus line feed.
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (::tcsetattr(terminal.fd, TCSANOW, &settings) != 0) {
    throw std::runtime_error("cannot set the pseudo-terminal");
  }
}

// Everything the child wrote to the terminal, until its last descriptor of
// it closed (then reads fail with EIO).
std::string ReadUntilClosed(int controller) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // EINTR retries the read. A return of 0, EIO once every terminal descriptor is closed, or any
    // other error ends the loop with what was collected so far.
    const ssize_t got = ::read(controller, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// Runs argv with standard output on `stdout_fd` and standard error on
// `stderr_fd`, each collected in a file where it is -1; calls
// while_running() once the child is started.
ProcessResult RunWithOutput(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment,
                            const std::filesystem::path& directory, int stdout_fd, int stderr_fd,
                            const std::function<void(pid_t)>& while_running) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  // The program is resolved in the parent, so a missing one throws here instead of showing up as a
  // child exit code of 127.
  const std::optional<std::string> program = FindOnPath(argv[0]);
  if (!program) throw std::runtime_error("cannot find the program " + argv[0]);

  // Everything the child needs is built before fork.
  std::vector<std::string> child_environment;
  // Locale variables are left out and `environment` is appended after them. So LC_ALL=C.UTF-8 from
  // RunAsftitle is the only locale setting the child sees.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!IsLocaleVariable(*entry)) child_environment.emplace_back(*entry);
  }
  child_environment.insert(child_environment.end(), environment.begin(), environment.end());
  std::vector<char*> env_pointers;
  // The pointer arrays point into child_environment and arguments, which must stay alive until
  // execve. Both are locals, and the child has its own copy after fork.
  for (auto& entry : child_environment) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> arg_pointers;
  for (auto& argument : arguments) arg_pointers.push_back(argument.data());
  arg_pointers.push_back(nullptr);
  // An empty path means the child keeps the current directory.
  const std::string folder = directory.string();

  OutputFile out;
  OutputFile err;
  if (out.file == nullptr || err.file == nullptr) throw std::runtime_error("no temporary file");
  std::fflush(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // In the child, standard input comes from /dev/null. For each output stream, a given
    // descriptor takes precedence over the temporary file.
    const int null_input = ::open("/dev/null", O_RDONLY);
    const int output = stdout_fd >= 0 ? stdout_fd : ::fileno(out.file);
    const int errors = stderr_fd >= 0 ? stderr_fd : ::fileno(err.file);
    // A setup failure and a failed execve both end the child with 127. _exit runs no destructors
    // and flushes no stdio buffers, so the child's copies of the parent's streams and OutputFile
    // objects are left alone.
    if (null_input < 0 || ::dup2(null_input, 0) < 0 || ::dup2(output, 1) < 0 ||
        ::dup2(errors, 2) < 0 || (!folder.empty() && ::chdir(folder.c_str()) != 0)) {
      ::_exit(127);
    }
    ::execve(program->c_str(), arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  // Runs before waitpid, so a callback that reads the child's output, as RunOnTerminal's does,
  // drains it while the child is still writing.
  while_running(pid);
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProcessResult result;
  // A child ended by a signal gets -1, the same as ProcessResult's default.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadAll(out.file);
  result.err = ReadAll(err.file);
  return result;
}

// Turns each pair of hex digits into one byte, e.g. "4142" into "AB". A trailing single digit is
// ignored, and std::stoi throws on a pair that is not hex.
std::string FromHex(std::string_view hex) {
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    text.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return text;
}

}  // namespace

ProcessResult FfprobeTitle(const std::filesystem::path& file) {
  // The -of options print only the tag's value, with neither section wrapper nor key.
  return Run({"ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
              "default=nw=1:nk=1", file.string()});
}

bool MutagenAvailable() {
  // -I runs Python in isolated mode, ignoring PYTHON* variables and the user's site-packages, so
  // only the system interpreter's own mutagen can satisfy the import.
  return std::filesystem::exists(kSystemPython) &&
         Run({kSystemPython, "-I", "-c", "import mutagen.asf"}).exit_code == 0;
}

std::vector<MutagenView> MutagenTitles(const std::vector<std::filesystem::path>& files) {
  // All files go on one command line, and line i of the output is matched to files[i].
  std::vector<std::string> argv = {kSystemPython, "-I", E2E_MUTAGEN_SCRIPT};
  for (const std::filesystem::path& file : files) argv.push_back(file.string());
  const ProcessResult read = Run(argv);
  // EXPECT, not ASSERT: a failing script is recorded but parsing goes on, and any view left
  // unfilled keeps its default error.
  EXPECT_EQ(read.exit_code, 0) << read.err;

  // Each view starts with an error that a line for its file clears. Files beyond the lines printed
  // keep that error.
  std::vector<MutagenView> views(files.size(), MutagenView{"mutagen gave no line", {}});
  std::istringstream lines(read.out);
  std::string line;
  for (std::size_t i = 0; i < files.size() && std::getline(lines, line); ++i) {
    std::istringstream fields(line);
    std::string verdict;
    fields >> verdict;
    MutagenView& view = views[i];
    view.error.clear();
    // A line not starting with OK carries a hex-encoded reason as its second field. Otherwise each
    // further field is a hex name, '=', and a hex value.
    if (verdict != "OK") {
      std::string reason;
      fields >> reason;
      view.error = "mutagen cannot read the file: " + FromHex(reason);
      continue;
    }
    for (std::string pair; fields >> pair;) {
      const std::size_t equals = pair.find('=');
      view.titles.emplace_back(FromHex(pair.substr(0, equals)), FromHex(pair.substr(equals + 1)));
    }
  }
  return views;
}

std::optional<std::string> FindOnPath(std::string_view name) {
  // A name containing a slash is checked as it stands, without PATH.
  if (name.find('/') != std::string_view::npos) {
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::optional(std::string(name))
                                                          : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to /usr/bin:/bin.
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty component means the current directory. For PATH "a::b" the candidates are a/name,
    // ./name and b/name.
    std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last component has no colon after it, so the loop stops once it has been tried.
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ProcessResult Run(const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment,
                  const std::filesystem::path& directory) {
  // -1 for both streams sends each to a temporary file.
  return RunWithOutput(argv, environment, directory, -1, -1, [](pid_t) {});
}

ProcessResult RunWhile(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment,
                       const std::filesystem::path& directory,
                       const std::function<void(pid_t)>& meanwhile) {
  return RunWithOutput(argv, environment, directory, -1, -1, meanwhile);
}

ProcessResult RunOnTerminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment,
                            const std::filesystem::path& directory, Stream stream,
                            const std::function<void(pid_t)>& meanwhile) {
  // Declared here so both descriptors outlive RunWithOutput. Descriptor closes whatever is still
  // open at scope end.
  Descriptor controller;
  Descriptor terminal;
  OpenTerminal(controller, terminal);
  std::string on_terminal;
  const bool errors = stream == Stream::kErrors;
  // The stream not on the terminal still goes to a temporary file.
  ProcessResult result =
      RunWithOutput(argv, environment, directory, errors ? -1 : terminal.fd,
                    errors ? terminal.fd : -1, [&](pid_t child) {
                      ::close(std::exchange(terminal.fd, -1));  // the child holds the only one
                      if (meanwhile) meanwhile(child);
                      // Reading until EIO means waitpid runs only after the child has closed its
                      // last terminal descriptor. It also keeps a child that writes much from
                      // blocking on a full terminal.
                      on_terminal = ReadUntilClosed(controller.fd);
                    });
  (errors ? result.err : result.out) = on_terminal;
  return result;
}

std::string AsftitleBinary() { return ASFTITLE_BINARY; }

ProcessResult RunAsftitle(const std::filesystem::path& file, std::string_view title,
                          std::string_view locale) {
  // LC_ALL overrides every locale category, and RunWithOutput has already removed the caller's own
  // locale variables.
  return Run({AsftitleBinary(), file.string(), std::string(title)},
             {"LC_ALL=" + std::string(locale)});
}

std::uint64_t InodeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return static_cast<std::uint64_t>(info.st_ino);
}

std::string Utf8(std::u16string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code_point = text[i];
    // A high surrogate followed by a low one is combined: D83C DF19 gives 0x10000 + (0x3C << 10) +
    // 0x319 = 0x1F319. A high surrogate without a low one, or a lone low one, becomes U+FFFD.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      const bool pair = code_point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                        text[i + 1] <= 0xDFFF;
      code_point = pair ? 0x10000 + ((code_point - 0xD800) << 10) + (text[++i] - 0xDC00u)
                        : 0xFFFD;
    }
    const auto put = [&bytes](char32_t value) { bytes.push_back(static_cast<char>(value)); };
    // Picks the 1- to 4-byte form by range. U+00E9 gives 0xC3 0xA9, and U+1F319 gives 0xF0 0x9F
    // 0x8C 0x99.
    if (code_point < 0x80) {
      put(code_point);
    } else if (code_point < 0x800) {
      put(0xC0 | (code_point >> 6));
      put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      put(0xE0 | (code_point >> 12));
      put(0x80 | ((code_point >> 6) & 0x3F));
      put(0x80 | (code_point & 0x3F));
    } else {
      put(0xF0 | (code_point >> 18));
      put(0x80 | ((code_point >> 12) & 0x3F));
      put(0x80 | ((code_point >> 6) & 0x3F));
      put(0x80 | (code_point & 0x3F));
    }
  }
  return bytes;
}

std::string Utf8FromUtf16Le(const std::uint8_t* bytes, std::size_t length) {
  std::u16string text;
  // Pairs bytes low byte first. An odd last byte is dropped, and a null unit ends the text, so a
  // stored terminator never reaches the UTF-8.
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return Utf8(text);
}

HeaderFacts ReadHeaderFacts(const Bytes& file) {
  using asftest::GetLe;
  // Built once, on the first call.
  static const asf::Guid kFileProperties =
      asftest::GuidFromText(asftest::guid_text::kFileProperties);
  static const asf::Guid kContentDescription =
      asftest::GuidFromText(asftest::guid_text::kContentDescription);
  // Copies 16 bytes from `offset`. Its only caller has already checked that offset + 24 ≤
  // header_size ≤ file.size().
  const auto guid_at = [&file](std::size_t offset) {
    asf::Guid guid;
    std::memcpy(guid.bytes.data(), file.data() + offset, guid.bytes.size());
    return guid;
  };

  HeaderFacts facts;
  // The Header object's own fixed part is 30 bytes: GUID, size, child count and two reserved
  // bytes. Shorter input cannot hold it.
  if (file.size() < 30) {
    ADD_FAILURE() << "a file of " << file.size() << " bytes has no ASF header";
    return facts;
  }
  facts.header_size = GetLe(file, 16, 8);
  facts.object_count = GetLe(file, 24, 4);
  // Children start right after those 30 bytes.
  std::uint64_t offset = 30;
  // By declared sizes, as readers walk it: the stated count may be wrong.
  for (; offset < facts.header_size; ++facts.objects_walked) {
    const std::uint64_t i = facts.objects_walked;
    // Each child's 24-byte GUID and size must lie within the header, and the header must lie
    // within the file, or the reads below would leave the buffer.
    if (offset + 24 > facts.header_size || facts.header_size > file.size()) {
      ADD_FAILURE() << "header child " << i << " at offset " << offset
                    << " runs past the header of " << facts.header_size << " bytes";
      return facts;
    }
    const std::uint64_t size = GetLe(file, offset + 16, 8);
    // A child under 24 bytes cannot hold its own GUID and size, and one that runs past the
    // header's end would overlap what follows. For example, in a 5000-byte header, a 104-byte
    // child at offset 30 moves the walk to 134.
    if (size < 24 || size > facts.header_size - offset) {
      ADD_FAILURE() << "header child " << i << " at offset " << offset << " has size " << size;
      return facts;
    }
    const asf::Guid id = guid_at(offset);
    // File Size sits at 40, after the 24-byte object header and the 16-byte file ID. Flags sit at
    // 88. The object needs 104 bytes to hold its fixed part.
    if (id == kFileProperties && size >= 104) {
      facts.file_size_field = GetLe(file, offset + 40, 8);
      facts.broadcast = (GetLe(file, offset + 88, 4) & 1) != 0;
    } else if (id == kContentDescription && size >= 34) {
      // The title's byte length is the first of the five 2-byte length words. The text starts at
      // 34, right after them.
      const std::uint64_t title_length = GetLe(file, offset + 24, 2);
      if (34 + title_length > size) {
        ADD_FAILURE() << "Content Description title of " << title_length
                      << " bytes runs past its object at offset " << offset;
        return facts;
      }
      facts.title = Utf8FromUtf16Le(file.data() + offset + 34, title_length);
    }
    offset += size;
  }
  // No child may pass the header's end, so the walk stops elsewhere only when the stated header
  // size is under 30. This reports that case.
  if (offset != facts.header_size) {
    ADD_FAILURE() << "the header's children end at " << offset << ", its size says "
                  << facts.header_size;
  }
  return facts;
}

void ExpectMediaKeptAndSizesRight(const Bytes& original, const Bytes& edited,
                                  const std::string& label) {
  // Every failure below carries the label, including those ReadHeaderFacts adds.
  SCOPED_TRACE(label);
  const HeaderFacts before = ReadHeaderFacts(original);
  const HeaderFacts after = ReadHeaderFacts(edited);
  // These must hold before iterators are formed from the header sizes below.
  ASSERT_LE(before.header_size, original.size());
  ASSERT_LE(after.header_size, edited.size());

  const auto media_before = original.begin() + static_cast<std::ptrdiff_t>(before.header_size);
  const auto media_after = edited.begin() + static_cast<std::ptrdiff_t>(after.header_size);
  // The four-iterator std::equal also fails on lengths that differ. This line reports that case on
  // its own.
  EXPECT_EQ(edited.size() - after.header_size, original.size() - before.header_size);
  EXPECT_TRUE(std::equal(media_before, original.end(), media_after, edited.end()))
      << "the bytes after the header differ from the original's";

  ASSERT_TRUE(after.file_size_field.has_value()) << "no File Properties object";
  // A broadcast file's File Size is not checked.
  if (!after.broadcast) {
    EXPECT_EQ(*after.file_size_field, asftest::FileSizeAfterRetitling(original, edited));
  }
  // The stated child count must match the walk, which ReadHeaderFacts keeps separate from it.
  EXPECT_EQ(after.object_count, after.objects_walked) << "Number of Header Objects";

  // In place keeps the header's size; a rewrite grows it by whole blocks so
  // the media keeps its offset within a block.
  if (after.header_size != before.header_size) {
    // A 5000-byte header may become 9096 or 13192 bytes, for example, but never 5100.
    EXPECT_GT(after.header_size, before.header_size);
    EXPECT_EQ((after.header_size - before.header_size) % 4096, 0u)
        << "header grew from " << before.header_size << " to " << after.header_size;
  }
}

}  // namespace e2e
