/*
 * Starts a program in its own process with standard input on /dev/null and standard output and
 * error piped back, then collects both streams until they close or a deadline passes. It reaps the
 * child for its exit status, signal, wall time and peak memory. Process forks and execs in its
 * constructor, and Wait polls both pipes, kills the child on timeout and then calls wait4. If Wait
 * never ran, the destructor kills and reaps the child. Run pairs the two, and Describe formats a
 * Result for failure messages.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace e2e {
namespace {

// Monotonic seconds, so changes to the wall clock cannot move deadlines or durations.
double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The program leaves its editor to process exit by design, so a
// leak check at exit would report that by design; everything else a
// sanitizer finds still ends the run with a report on standard error.
void SetChildEnvironment() {
  std::string asan = "detect_leaks=0";
  // Appends to any options the caller set, so those options are kept.
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
}

}  // namespace

std::string Program() { return ASFTITLE_PROGRAM; }

Process::Process(const std::vector<std::string>& arguments, const Options& options)
    : timeout_seconds_(options.timeout_seconds), started_(Now()) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps stray write ends out of exec'd children; a stray copy of a write end would
  // hold off end of file on the parent's read.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Built before fork, so argv's pointers into these strings stay valid through execv.
  const std::string program = options.program.empty() ? Program() : options.program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // With a caller's descriptor, the pipe's write end is not duplicated into the child, so Wait
    // sees end of file at once and Result.out stays empty.
    dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], 1);
    dup2(err[1], 2);
    SetChildEnvironment();
    // Runs after the environment is set and just before exec, so the limits it sets apply to the
    // program.
    if (options.in_child) options.in_child();
    execv(program.c_str(), argv.data());
    // _exit skips the atexit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent drops its write ends, so end of file comes once the child's copies close.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

Result Process::Wait() {
  Result result;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // Counted from construction, not from Wait: with a 20 s timeout, a Wait begun 5 s after the
    // start gets 15 s.
    const double left = started_ + timeout_seconds_ - Now();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    // The added millisecond keeps a remainder under 1 ms from truncating to a zero timeout.
    const int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  rusage usage{};
  // Retries on EINTR; after a timeout kill this returns promptly.
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  waited_ = true;
  result.seconds = Now() - started_;
  result.max_rss_kib = usage.ru_maxrss;
  // exit_code stays -1 when a signal ended the child.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Result Run(const std::vector<std::string>& arguments, const Options& options) {
  Process process(arguments, options);
  return process.Wait();
}

std::string Describe(const Result& result) {
  std::string text = "exit code " + std::to_string(result.exit_code);
  if (result.signal != 0) text += ", killed by signal " + std::to_string(result.signal);
  if (result.timed_out) text += ", timed out";
  // Output is cut to 400 and error to 2000 characters to keep messages short.
  text += ", " + std::to_string(result.seconds) + " s, " + std::to_string(result.max_rss_kib) +
          " KiB peak\nstdout: [" + result.out.substr(0, 400) + "]\nstderr: [" +
          result.err.substr(0, 2000) + "]";
  return text;
}

}  // namespace e2e
