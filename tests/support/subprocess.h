// Subprocess: the one way tests start a process (riskd, a script, a tool).
//
// Standard output and standard error go to files, so a test can read them
// while the process runs and after it ended. The destructor kills the
// process (SIGKILL) if it still runs and reaps it: no test leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace riskd::testing {

// A process's descriptor limit (RLIMIT_NOFILE).
struct DescriptorLimit {
  uint64_t soft;
  uint64_t hard;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::string cwd;                // empty: the test's own
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;  // removed before set_env is applied
  std::string stdin_text;  // written to the child's standard input, then closed
  std::optional<DescriptorLimit> open_file_limit;  // unset: inherited
  // A descriptor to be the child's standard output (a pipe's write end, say)
  // instead of the file Stdout() reads; -1: the file.
  int stdout_fd = -1;
};

class Subprocess {
 public:
  // Starts the process; fails the test (ADD_FAILURE) and returns a process
  // that is not running when it cannot be started.
  explicit Subprocess(const ProcessOptions& options);
  ~Subprocess();
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status (or 128+signal) once the process ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int signal);
  void Kill();  // SIGKILL and reap

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& stdout_path() const { return stdout_path_; }
  const std::string& stderr_path() const { return stderr_path_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

// Runs a command to its end (or `timeout`, after which it is killed) and
// returns its status, with output in the returned process's files.
int RunToEnd(const ProcessOptions& options, std::chrono::milliseconds timeout,
             std::string* output = nullptr);

// Polls `done` every 20 ms until it is true or `timeout` passes.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout);

}  // namespace riskd::testing

#include "tests/support/wait_until.h"
