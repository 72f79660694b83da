#include "internal/logs/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace riskd::logs {
namespace {

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct WriteFailure {
  std::string text;          // empty: the record was written whole
  bool reader_gone = false;  // EPIPE: nothing reads the pipe any more
};

// One write(2) holding the whole record, retried only on EINTR.
WriteFailure WriteWhole(int fd, const std::string& bytes) {
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {std::strerror(errno), errno == EPIPE};
  if (static_cast<size_t>(n) < bytes.size()) return {"short write"};
  return {};
}

std::string DestinationName(int fd) {
  if (fd == STDOUT_FILENO) return "standard output";
  if (fd == STDERR_FILENO) return "standard error";
  return "the log file";
}

void ReportWriteFailure(const std::string& reason) {
  const std::string line = "Failed to write to log, " + reason + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Logger::Logger()
    : threshold_(static_cast<uint32_t>(LogLevel::kInfo)),
      start_seconds_(SteadySeconds()),
      destinations_{STDERR_FILENO, -1},
      destination_count_(1),
      json_form_(false) {}

void Logger::Write(const Caller& caller, LogLevel level, std::string message) {
  const Record record{std::time(nullptr), level, std::move(message)};
  std::lock_guard lock(mutex_);
  std::string bytes;
  if (json_form_) {
    bytes = FormatJsonRecord(record, caller);
  } else {
    if (terminal_ < 0) terminal_ = ::isatty(STDERR_FILENO) ? 1 : 0;
    bytes = terminal_ ? FormatTerminalRecord(record, SteadySeconds() - start_seconds_)
                      : FormatPlainRecord(record);
  }
  size_t i = 0;
  while (i < destination_count_) {
    const WriteFailure failure = WriteWhole(destinations_[i], bytes);
    if (failure.text.empty()) {
      ++i;
    } else if (failure.reader_gone) {
      // A pipe whose reader went away (`riskd | head`) never takes a record
      // again: it is dropped with one line, not one line per record for
      // ever, and the destinations after it still get this record.
      ReportWriteFailure(failure.text + "; nothing reads " + DestinationName(destinations_[i]) +
                         " any more, so no more records are written to it");
      DropDestination(i);
    } else {
      // Later destinations do not get a record the earlier one lost.
      ReportWriteFailure(failure.text);
      break;
    }
  }
}

void Logger::DropDestination(size_t index) {
  for (size_t i = index + 1; i < destination_count_; ++i) destinations_[i - 1] = destinations_[i];
  --destination_count_;
}

bool Logger::ReplaceDestination(int old_fd, int new_fd) {
  {
    std::lock_guard lock(mutex_);
    int* const end = destinations_ + destination_count_;
    int* const found = std::find(destinations_, end, old_fd);
    if (found == end) return false;
    *found = new_fd;
  }
  ::close(old_fd);
  return true;
}

void Logger::SwitchToService(int file_fd, LogLevel threshold) {
  const int fds[] = {file_fd, STDOUT_FILENO};
  SetDestinationsForTest(fds, threshold);
}

void Logger::SetDestinationsForTest(std::span<const int> fds, LogLevel threshold) {
  {
    std::lock_guard lock(mutex_);
    destination_count_ = 0;
    for (int fd : fds) {
      if (destination_count_ < 2) destinations_[destination_count_++] = fd;
    }
    json_form_ = true;
  }
  threshold_.store(static_cast<uint32_t>(threshold));
}

Logger& ServiceLogger() {
  // Never destroyed: records may be written while the process is exiting.
  static Logger* const logger = new Logger();
  return *logger;
}

void ExitAfterFatal() { std::_Exit(1); }

}  // namespace riskd::logs
