#include "internal/logs/logger.h"

#include "internal/logs/record_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace riskd::logs {
namespace {

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
      destinations_{{STDERR_FILENO, AtomicWriteLimit(STDERR_FILENO)}, {-1, 0}},
      destination_count_(1),
      json_form_(false),
      deferred_(std::make_unique<RecordBatch>()) {}

Logger::~Logger() = default;

void Logger::Write(const Caller& caller, LogLevel level, std::string message) {
  PendingRecord record{caller, level, std::move(message)};
  WriteAll(std::span(&record, 1));
}

void Logger::WriteAll(std::span<PendingRecord> records) {
  std::lock_guard lock(mutex_);
  // The records kept by Defer go first, in the same writes.
  RecordBatch batch = std::exchange(*deferred_, RecordBatch());
  for (PendingRecord& pending : records) {
    const Record record{std::time(nullptr), pending.level, std::move(pending.message)};
    batch.Add(Format(record, pending.caller));
    if (batch.bytes() >= kBatchBytes) {
      WriteBatch(batch);
      batch.Clear();
    }
  }
  WriteBatch(batch);
}

void Logger::Defer(const Caller& caller, LogLevel level, std::string message) {
  std::lock_guard lock(mutex_);
  deferred_->Add(Format(Record{std::time(nullptr), level, std::move(message)}, caller));
  if (deferred_->bytes() >= kBatchBytes) WriteDeferred();
}

void Logger::FlushDeferred() {
  std::lock_guard lock(mutex_);
  WriteDeferred();
}

void Logger::WriteDeferred() {
  if (deferred_->size() == 0) return;
  WriteBatch(*deferred_);
  deferred_->Clear();
}

std::string Logger::Format(const Record& record, const Caller& caller) {
  if (json_form_) return FormatJsonRecord(record, caller);
  if (terminal_ < 0) terminal_ = ::isatty(STDERR_FILENO) ? 1 : 0;
  return terminal_ ? FormatTerminalRecord(record, SteadySeconds() - start_seconds_)
                   : FormatPlainRecord(record);
}

void Logger::WriteBatch(RecordBatch& batch) {
  size_t i = 0;
  while (i < destination_count_ && batch.size() != 0) {
    if (WriteToDestination(i, batch)) ++i;
  }
}

bool Logger::WriteToDestination(size_t index, RecordBatch& batch) {
  const int fd = destinations_[index].fd;
  const RecordBatch::Written written = batch.WriteTo(fd, destinations_[index].atomic_limit);
  if (written.failure.text.empty()) return true;
  // From the record that failed on, each record is offered on its own, and
  // each failure handled as for a record written alone.
  std::vector<size_t> lost;
  for (size_t r = written.whole; r < batch.size(); ++r) {
    const WriteFailure failure =
        r == written.whole ? written.failure : WriteWhole(fd, batch.Record(r));
    if (failure.text.empty()) continue;
    if (failure.reader_gone) {
      // A pipe whose reader went away (`riskd | head`) never takes a record
      // again: it is dropped with one line, not one line per record for
      // ever, and the destinations after it still get this record and the
      // rest.
      ReportWriteFailure(failure.text + "; nothing reads " + DestinationName(fd) +
                         " any more, so no more records are written to it");
      DropDestination(index);
      batch.Remove(lost);
      return false;
    }
    // Later destinations do not get a record an earlier one lost.
    ReportWriteFailure(failure.text);
    lost.push_back(r);
  }
  batch.Remove(lost);
  return true;
}

void Logger::DropDestination(size_t index) {
  for (size_t i = index + 1; i < destination_count_; ++i) destinations_[i - 1] = destinations_[i];
  --destination_count_;
}

bool Logger::ReplaceDestination(int old_fd, int new_fd) {
  {
    std::lock_guard lock(mutex_);
    // Kept records were logged before the switch: they belong to the old file.
    WriteDeferred();
    Destination* const end = destinations_ + destination_count_;
    Destination* const found = std::find_if(
        destinations_, end, [old_fd](const Destination& d) { return d.fd == old_fd; });
    if (found == end) return false;
    *found = {new_fd, AtomicWriteLimit(new_fd)};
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
    WriteDeferred();  // in the form and to the places they were logged for
    destination_count_ = 0;
    for (int fd : fds) {
      if (destination_count_ < 2) destinations_[destination_count_++] = {fd, AtomicWriteLimit(fd)};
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
