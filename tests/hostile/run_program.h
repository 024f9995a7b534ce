// Runs the asftitle program as a user would: its own process, arguments as
// bytes, standard output and error captured, with its exit status, the
// signal that ended it, its wall time and its peak memory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The program under test (ASFTITLE_PROGRAM at build time).
std::string Program();

struct Result {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0;
  long max_rss_kib = 0;
};

struct Options {
  // The program to run instead of Program() (such as a copy of it).
  std::string program;
  // Runs in the child just before exec (limits, user, signal dispositions).
  std::function<void()> in_child;
  // A descriptor to use as the child's standard output instead of a pipe.
  int stdout_fd = -1;
  double timeout_seconds = 20;
};

// A started run, to be waited for.
class Process {
 public:
  Process(const std::vector<std::string>& arguments, const Options& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  Result Wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  double timeout_seconds_;
  double started_;
  bool waited_ = false;
};

// Runs the program with `arguments` (not counting the program name).
Result Run(const std::vector<std::string>& arguments, const Options& options = {});

// A summary for failure messages.
std::string Describe(const Result& result);

}  // namespace e2e
