// Process start-up and exit: arguments arrive as bytes and are decoded to
// UTF-16 before the command sees them; its status becomes the exit code.
#include <csignal>
#include <string>
#include <vector>

#include "exit_status.h"
#include "shell.h"
#include "text.h"
#include "title_command.h"

int main(int argc, char* argv[]) {
  // A reader that went away must not end the run before the title is stored.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit (RLIMIT_FSIZE) must fail with EFBIG, a
  // status the run reports, rather than end the run by SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);

  std::vector<text::Utf16> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(text::DecodeArgument(argv[i]));
  std::vector<WCHAR*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  return runtime::ExitCodeFor(TitleCommand(argc, pointers.data(), platform::ProcessShell()));
}
