// Looks into riskd's ./data/local.db for whole-process tests: read-only and
// safe while riskd writes (a busy timeout waits out its transactions), and
// ExecSql to prepare a file before riskd starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/riskd_process.h"

namespace riskd::testing {

struct StoredRow {
  std::string user_id;
  std::string first_added;  // as stored, not read back
  std::string last_update;
  int64_t risk_level = 0;
};

// Every row of `user_id`, oldest first. Empty when the file or table is
// missing.
std::vector<StoredRow> UserRows(const std::string& db_path, const std::string& user_id);

// The same, in the store of a running riskd.
std::vector<StoredRow> UserRows(const RiskdProcess& riskd, const std::string& user_id);

// Waits until `user_id` has exactly one row in riskd's store, at `level`.
bool WaitForLevel(const RiskdProcess& riskd, const std::string& user_id, int64_t level,
                  std::chrono::milliseconds timeout = std::chrono::seconds(90));

// Every row whose user_id ends with `suffix`, grouped by user id, each
// user's rows oldest first. Empty when the file or table is missing.
std::map<std::string, std::vector<StoredRow>> RowsBySuffix(const std::string& db_path,
                                                           const std::string& suffix);

// The single integer `sql` yields with `param` bound to its one "?" (when
// it has one); nullopt when the file, table or statement fails.
std::optional<int64_t> QueryInteger(const std::string& db_path, const std::string& sql,
                                    const std::string& param = "");

// True when a read of the file is refused at once because another
// connection holds a lock that keeps readers out.
bool ReadersLockedOut(const std::string& db_path);

// Runs `sql` (any number of statements) on the file, creating it when
// missing; fails the test when it fails.
void ExecSql(const std::string& db_path, const std::string& sql);

// SQLite's own check of the file: "ok" when it is sound.
std::string IntegrityCheck(const std::string& db_path);

}  // namespace riskd::testing
