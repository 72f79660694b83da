// PgReadSide: the reads of a shared PostgreSQL store, for any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/database/postgres/pg_connection.h"
#include "internal/database/store_engine.h"

namespace riskd::database {

// A read takes an idle connection of the pool (or opens one), runs one
// prepared statement that answers existence and rows together (for one id,
// or for a batch with `= ANY` of their keys: one round trip and one state of
// the store either way), and gives the connection back. Reads never wait
// for each other, nor for the writer (PostgreSQL's readers see the last
// committed state without locks).
//
// A read is bounded: it answers, or fails store-wide, within kReadLimit of
// its start, connecting included. The server cancels a statement after
// kStatementLimit (a lock another session holds on `users`: after
// kLockLimit), leaving the connection usable; a server that cannot even do
// that (its backend stopped, the network silent) is given up at kReadLimit
// on our side, and so is its connection.
//
// Thread safety: any number of threads may call at once.
class PgReadSide final : public ReadEngine {
 public:
  static constexpr std::chrono::milliseconds kReadLimit{3000};
  static constexpr std::chrono::milliseconds kStatementLimit{2000};
  static constexpr std::chrono::milliseconds kLockLimit{1000};

  explicit PgReadSide(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  PgReadSide(const PgReadSide&) = delete;
  PgReadSide& operator=(const PgReadSide&) = delete;

  Result<Found> FindUsers(std::span<const std::string> user_ids) override;

 private:
  // An idle connection with the read prepared, or a new one made by
  // `deadline`.
  Result<std::unique_ptr<PgConnection>> Take(bool& reused, PgConnection::Clock::time_point deadline);
  void GiveBack(std::unique_ptr<PgConnection> connection);
  Result<Found> Read(PgConnection& connection, std::span<const std::string> user_ids,
                     PgConnection::Clock::time_point deadline);

  const std::string conninfo_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by idle_mutex_
};

}  // namespace riskd::database
