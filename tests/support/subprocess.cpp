/*
 * Starts a child with fork and exec, sends its output to files named before the fork, and follows
 * it to its exit status. Wait and Kill are the two places that reap the child and set status_;
 * once set, it answers later calls without touching the pid again. Running asks Wait, and Signal
 * asks Running, so even a simple query may reap the child.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace riskd::testing {
namespace {

// The pid separates test processes and the counter separates calls, so one Subprocess gets, say,
// riskd-test-4242-1.out and riskd-test-4242-2.err.
std::string OutputPath(const char* kind) {
  static int counter = 0;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/riskd-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter) + "." + kind;
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // The shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Subprocess::Subprocess(const ProcessOptions& options)
    : stdout_path_(OutputPath("out")), stderr_path_(OutputPath("err")) {
  int stdin_pipe[2];
  // O_CLOEXEC closes the child's copy of the write end at exec. Otherwise the child would hold its
  // own standard input open and never see its end. The dup2 copy does not inherit the flag.
  if (::pipe2(stdin_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Child: only async-signal-safe calls and exec from here on, mostly.
    ::setpgid(0, 0);
    ::dup2(stdin_pipe[0], STDIN_FILENO);
    // Opened before the chdir, so a relative TMPDIR names the same file the parent reads, and
    // before setrlimit, so a low limit cannot block it.
    const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (options.open_file_limit) {
      const rlimit files{options.open_file_limit->soft, options.open_file_limit->hard};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const std::string& name : options.unset_env) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.set_env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execvp(argv[0], argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process; 126 above marks a failed setup step instead.
    _exit(127);
  }
  ::close(stdin_pipe[0]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(stdin_pipe[1]);
    return;
  }
  if (!options.stdin_text.empty()) {
    (void)!::write(stdin_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  ::close(stdin_pipe[1]);
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      stdout_path_(std::move(other.stdout_path_)),
      stderr_path_(std::move(other.stderr_path_)) {}

Subprocess::~Subprocess() {
  if (pid_ > 0) Kill();
  if (!stdout_path_.empty()) ::unlink(stdout_path_.c_str());
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  WaitUntil(
      [&] {
        int raw;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) status_ = DecodeStatus(raw);
        // A waitpid error ends the wait early with no status, since polling on could not produce
        // one.
        return status_.has_value() || r < 0;
      },
      timeout);
  return status_;
}

bool Subprocess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)).has_value(); }

void Subprocess::Signal(int signal) {
  // A child not yet reaped keeps its pid, so the signal cannot reach an unrelated process that was
  // given the same number.
  if (Running()) ::kill(pid_, signal);
}

void Subprocess::Kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw;
  if (::waitpid(pid_, &raw, 0) == pid_) status_ = DecodeStatus(raw);
}

std::string Subprocess::Stdout() const { return ReadFile(stdout_path_); }
std::string Subprocess::Stderr() const { return ReadFile(stderr_path_); }

int RunToEnd(const ProcessOptions& options, std::chrono::milliseconds timeout,
             std::string* output) {
  Subprocess process(options);
  std::optional<int> status = process.Wait(timeout);
  if (!status) {
    process.Kill();
    status = process.Wait(std::chrono::milliseconds(0));
  }
  if (output) *output = process.Stdout() + process.Stderr();
  // A command killed at the timeout returns 137, and one that never started returns -1.
  return status.value_or(-1);
}

}  // namespace riskd::testing
