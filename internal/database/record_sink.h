// RecordSink: where the store writes the log records of a piece of work.
//
// Reads and lone events write straight to the service logger. Events applied
// as one group hold their records until the group is committed: if the group
// has to be applied again one event at a time, its held records are dropped
// and each event writes its records afresh, so every event is logged exactly
// as if it had been applied alone.
//
//   RecordSink held(RecordSink::kHold);
//   STORE_LOG(held, LogLevel::kInfo, "User ", id, " exists in the database. Updating.");
//   held.Flush();  // after COMMIT
#pragma once

#include <string>
#include <vector>

#include "internal/logs/logger.h"

namespace riskd::database {

class RecordSink {
 public:
  enum Mode { kDirect, kHold };
  explicit RecordSink(Mode mode) : mode_(mode) {}
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  template <typename... Pieces>
  void Write(const logs::Caller& caller, logs::LogLevel level, const Pieces&... pieces) {
    logs::Logger& logger = logs::ServiceLogger();
    // Below the threshold a record costs nothing, held or not.
    if (!logger.Enabled(level)) return;
    const logs::LogPiece rendered[] = {logs::LogPiece(pieces)...};
    std::string message = logs::JoinPieces(rendered);
    if (mode_ == kDirect) {
      logger.Write(caller, level, std::move(message));
    } else {
      held_.push_back(logs::PendingRecord{caller, level, std::move(message)});
    }
  }

  // Writes the held records, oldest first, and forgets them. Written
  // together: a group's records take a few writes, not one per record.
  void Flush();
  // Forgets the held records unwritten.
  void Discard() { held_.clear(); }

 private:
  Mode mode_;
  std::vector<logs::PendingRecord> held_;
};

}  // namespace riskd::database

// A store log record through a sink, naming the calling function.
#define STORE_LOG(sink, level, ...) (sink).Write(RISKD_LOG_CALLER, level, __VA_ARGS__)
