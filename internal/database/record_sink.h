// RecordSink: where the store writes the log records of a piece of work,
// and the outcomes it counts (metrics/service_metrics.h).
//
// Reads and lone events write straight to the service logger. Events applied
// as one group hold their records until the group is committed: if the group
// has to be applied again one event at a time, its held records are dropped
// and each event writes its records afresh, so every event is logged exactly
// as if it had been applied alone. Its outcome (inserted, updated) is held
// and dropped the same way, so each event is counted once, when it is
// committed.
//
//   RecordSink held(RecordSink::kHold);
//   STORE_LOG(held, LogLevel::kInfo, "User ", id, " exists in the database. Updating.");
//   held.Flush();  // after COMMIT
#pragma once

#include <cstdint>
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

  // An event's row was inserted (a new user) or updated.
  void CountApplied(bool inserted) {
    if (mode_ == kDirect) return AddApplied(inserted ? 1 : 0, inserted ? 0 : 1);
    ++(inserted ? held_inserted_ : held_updated_);
  }

  // Writes the held records, oldest first, counts the held outcomes, and
  // forgets both. Written together: a group's records take a few writes,
  // not one per record.
  void Flush();
  // Forgets the held records and outcomes unwritten and uncounted.
  void Discard() {
    held_.clear();
    held_inserted_ = held_updated_ = 0;
  }

 private:
  static void AddApplied(uint64_t inserted, uint64_t updated);

  Mode mode_;
  std::vector<logs::PendingRecord> held_;
  uint64_t held_inserted_ = 0;
  uint64_t held_updated_ = 0;
};

}  // namespace riskd::database

// A store log record through a sink, naming the calling function.
#define STORE_LOG(sink, level, ...) (sink).Write(RISKD_LOG_CALLER, level, __VA_ARGS__)
