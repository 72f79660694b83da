// StoreFixture: a store in a fresh working directory (the file's path is
// fixed relative to it), with the service logger's records captured, a side
// connection for looking at the file directly, and a writer driven by the
// test (Writer::Apply on the test thread, or its own thread when started).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/sqlite/connection.h"
#include "internal/database/sqlite/read_side.h"
#include "internal/database/writer.h"
#include "internal/structs/message.h"
#include "tests/support/temp_dir.h"

namespace riskd::database {

// The info records an upsert writes before its INSERT or UPDATE.
inline std::string Inserting(const std::string& id) {
  return "User " + id + " does not exist in the database. Inserting.";
}
inline std::string Updating(const std::string& id) {
  return "User " + id + " exists in the database. Updating.";
}

// The warning of one attempt that met a store-wide failure, whatever the
// wait it names.
MATCHER_P2(HeldWarning, events, error, "") {
  const std::string head =
      "Unable to write to the store. Events held: " + std::to_string(events) + ". Trying again in ";
  const std::string tail = std::string(". Error was: ") + error;
  return arg.level == "warning" && arg.msg.starts_with(head) && arg.msg.ends_with(tail) &&
         arg.msg.size() >= head.size() + tail.size();
}

struct LogRecord {
  std::string level;
  std::string msg;
  bool operator==(const LogRecord&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LogRecord& record);

// One row of `users` as stored: storage classes and raw texts.
struct StoredRow {
  int64_t rowid;
  std::string user_id;
  std::string first_added_type;
  std::string first_added;
  std::string last_update_type;
  std::string last_update;
  int64_t risk_level;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes ./data (SetUp does, unless make_data_dir_ is false beforehand).
  void MakeDataDir();
  // The store as start-up makes it: handle, then the schema step.
  void OpenStore();

  // Applies `events` as the writer thread would (one alone, more as a
  // group) and remembers the outcomes reported, and the events given up
  // (given_up_) for which `still_assigned` says no.
  void Apply(const std::vector<structs::Message>& events,
             std::function<bool(const structs::Message&)> still_assigned = {});

  // Records written since the previous call; their "func" values are left
  // in taken_funcs_.
  std::vector<LogRecord> TakeRecords();
  std::vector<std::string> taken_funcs_;

  // Waits (up to a generous bound) until the log holds `text` at least
  // `times` times. Safe while another thread writes records; leaves what
  // TakeRecords returns alone.
  bool WaitForLog(const std::string& text, size_t times = 1);
  // The same, for the writer's warning that it holds events.
  bool WaitForHeldWarnings(size_t times = 1) {
    return WaitForLog("Unable to write to the store.", times);
  }

  // Runs statements on a connection of the test's own.
  void SideExec(const std::string& sql);
  Connection& Side();
  std::vector<StoredRow> Rows(const std::string& user_id);
  int64_t RowCount();

  static structs::Message Event(std::string id, int64_t level, std::string timestamp,
                                int64_t offset = -1);

  bool make_data_dir_ = true;
  testing::TempDir dir_;
  std::unique_ptr<ReadSide> reads_;
  std::unique_ptr<Writer> writer_;
  std::mutex outcomes_mutex_;
  std::vector<int64_t> outcomes_;  // offsets, in the order reported
  std::vector<int64_t> given_up_;  // offsets, in the order reported

 private:
  std::string old_cwd_;
  int log_fd_ = -1;
  size_t log_taken_ = 0;  // bytes of the log already returned
  std::optional<Connection> side_;
};

// The first column of the first row of `sql` on `connection`, as text; a
// failure fails the test.
std::string Scalar(Connection& connection, const char* sql);

// Records of the store, as tests write them.
LogRecord Info(std::string msg);
LogRecord Warning(std::string msg);
LogRecord Error(std::string msg);

}  // namespace riskd::database
