// TimeAnswers: the text the store answers for a timestamp, worked out when
// the timestamp arrives rather than when it is read back.
//
// The SQLite store keeps a timestamp in a DATETIME column, whose NUMERIC
// affinity stores a text that reads as an integer as INTEGER, one that reads
// as a real as REAL (as INTEGER when it has no fraction and fits), and any
// other text as TEXT; the read-back rule (stored_time.h, real_text.h) then
// renders the stored value. Both steps depend on the timestamp alone, so an
// engine that cannot hold SQLite's storage classes stores this answer
// instead and gives byte-for-byte the same answers:
//   "1583064000" -> "2020-03-01T12:00:00Z"   "1583064000.5" -> "1.5830640005e+09"
//   "2020-03-01T12:00:00.000Z" -> "2020-03-01T12:00:00Z"   "" -> "0001-01-01T00:00:00Z"
// The affinity is SQLite's own (sqlite3_value_numeric_type on an in-memory
// connection), not a copy of its number syntax. Answers are always ASCII.
//
// Thread safety: none; one per thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/database/sqlite/connection.h"
#include "internal/database/sqlite/statement.h"
#include "internal/status/status.h"

namespace riskd::database {

class TimeAnswers {
 public:
  static Result<TimeAnswers> Open();

  // The answer for `timestamp` as it arrived in an event.
  std::string For(std::string_view timestamp);

 private:
  TimeAnswers(Connection db, Statement echo) : db_(std::move(db)), echo_(std::move(echo)) {}
  Connection db_;
  Statement echo_;  // declared after db_: finalized first
};

}  // namespace riskd::database
