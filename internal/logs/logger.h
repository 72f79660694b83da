// The service logger: one per process, usable from any thread at any time.
//
// Before InitLogs it writes plain "key=value" lines (or the coloured form on
// a terminal) to standard error at threshold info. After InitLogs every
// record is one JSON line written first to events.log, then to standard
// output, filtered by the configured threshold.
//
// Callers log through the macros, which capture where the call stands. Each
// .cpp file that logs names its package once:
//
//   namespace { constexpr std::string_view kLogPackage = "riskd/internal/config"; }
//   LOG_MESSAGE(LogLevel::kInfo, "User ", id, " exists in the database. Updating.");
//
// Failures to write are reported on standard error, never to the caller. A
// destination whose reader has gone (a pipe written with EPIPE; SIGPIPE must
// be ignored) is dropped for good after one such line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "internal/logs/log_level.h"
#include "internal/logs/log_piece.h"
#include "internal/logs/record_format.h"

namespace riskd::logs {

class RecordBatch;

// A record not yet formatted, as a caller hands it over.
struct PendingRecord {
  Caller caller;  // views of static texts
  LogLevel level;
  std::string message;
};

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A record below the threshold costs one atomic read and nothing else.
  bool Enabled(LogLevel level) const {
    return static_cast<uint32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }

  void Write(const Caller& caller, LogLevel level, std::string message);

  // Writes `records` in order, as that many Write calls would (each record
  // whole, every failure handled the same), with as few writes as that
  // allows. Their messages are moved out.
  void WriteAll(std::span<PendingRecord> records);

  // Formats the record now and keeps it, to be written before any record
  // written after it: with the next Write or WriteAll from any thread, by
  // FlushDeferred, or on its own once the kept records fill a batch. For a
  // record of every event the pump hands on: kept, those leave with the
  // store writer's records of the same events, a few writes per group
  // instead of two per event. Order and wholeness are as for Write; only a
  // process that dies at once (kill -9, a crash) loses the records kept.
  void Defer(const Caller& caller, LogLevel level, std::string message);
  // Writes the records Defer kept.
  void FlushDeferred();

  // Switches to JSON records on `file_fd` then standard output, with the
  // given threshold. `file_fd` stays open for the life of the process.
  void SwitchToService(int file_fd, LogLevel threshold);

  // Records from now on go to `new_fd` wherever they went to `old_fd`; no
  // record is split between the two, and `old_fd` is closed once none is
  // being written to it. Answers false (nothing changed) when `old_fd` is
  // not a destination (dropped after a failed write, or never one).
  bool ReplaceDestination(int old_fd, int new_fd);

  // For tests: JSON records to the given descriptors.
  void SetDestinationsForTest(std::span<const int> fds, LogLevel threshold);

 private:
  // Bounds the bytes formatted ahead of their write, so a large group costs
  // a few writes, not a copy of all its records.
  static constexpr size_t kBatchBytes = 64 * 1024;

  // REQUIRES (all five): mutex_ is held.
  std::string Format(const Record& record, const Caller& caller);
  void WriteDeferred();
  void WriteBatch(RecordBatch& batch);
  // Writes `batch` to destination `index`; records it lost are removed from
  // `batch` (later destinations do not get them). False when the
  // destination was dropped (`index` then names the next one).
  bool WriteToDestination(size_t index, RecordBatch& batch);
  void DropDestination(size_t index);

  std::atomic<uint32_t> threshold_;
  const int64_t start_seconds_;  // steady clock, for the terminal form

  std::mutex mutex_;
  // Guarded by mutex_:
  struct Destination {
    int fd;
    size_t atomic_limit;  // AtomicWriteLimit(fd), asked when it became one
  };
  Destination destinations_[2];
  size_t destination_count_;
  bool json_form_;     // false: plain or terminal form on standard error
  int terminal_ = -1;  // -1: not yet tested; else whether stderr is a tty
  // Formatted by Defer, written before any later record. Holds a
  // RecordBatch by pointer so that this header need not include it.
  std::unique_ptr<RecordBatch> deferred_;
};

// The process-wide logger.
Logger& ServiceLogger();

template <typename... Pieces>
void logMessage(const Caller& caller, LogLevel level, const Pieces&... pieces) {
  Logger& logger = ServiceLogger();
  if (!logger.Enabled(level)) return;
  const LogPiece rendered[] = {LogPiece(pieces)...};
  logger.Write(caller, level, JoinPieces(rendered));
}

template <typename... Pieces>
void logDeferred(const Caller& caller, LogLevel level, const Pieces&... pieces) {
  Logger& logger = ServiceLogger();
  if (!logger.Enabled(level)) return;
  const LogPiece rendered[] = {LogPiece(pieces)...};
  logger.Defer(caller, level, JoinPieces(rendered));
}

[[noreturn]] void ExitAfterFatal();

template <typename... Pieces>
[[noreturn]] void logFatal(const Caller& caller, const Pieces&... pieces) {
  logMessage(caller, LogLevel::kFatal, pieces...);
  ExitAfterFatal();
}

}  // namespace riskd::logs

#define RISKD_LOG_CALLER \
  ::riskd::logs::Caller { kLogPackage, __func__, __FILE__, __LINE__ }
#define LOG_MESSAGE(level, ...) ::riskd::logs::logMessage(RISKD_LOG_CALLER, level, __VA_ARGS__)
// Kept to go out with the next record written (Logger::Defer).
#define LOG_DEFERRED(level, ...) \
  ::riskd::logs::logDeferred(RISKD_LOG_CALLER, level, __VA_ARGS__)
#define LOG_FATAL(...) ::riskd::logs::logFatal(RISKD_LOG_CALLER, __VA_ARGS__)
