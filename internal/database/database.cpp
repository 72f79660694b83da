#include "internal/database/database.h"

#include <sqlite3.h>

#include <thread>

#include "internal/database/open_store_connection.h"
#include "internal/database/read_side.h"
#include "internal/database/writer.h"

namespace riskd::database {
namespace {

// The store handle: created once, never closed (records and events may still
// be in flight while the process exits).
struct Store {
  ReadSide reads{kDatabasePath};
  Writer writer{kDatabasePath};
};

// SQLite's allocation statistics take one process-wide mutex on every
// allocation, which the reading threads then fight over; nothing here reads
// them. Only possible before SQLite's first use; later it is a no-op.
void SkipAllocationStatistics() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

Store& Handle() {
  SkipAllocationStatistics();
  static Store* const store = new Store();
  return *store;
}

}  // namespace

void ConnectDatabase() { Handle().writer.engine().CreateSchema(); }

void StartWriter(OutcomeCallback on_outcome) { Handle().writer.Start(std::move(on_outcome)); }

void InsertRiskLevel(structs::Message message) { Handle().writer.Submit(std::move(message)); }

bool CheckIfUserExists(const std::string& user_id) {
  return Handle().reads.CheckIfUserExists(user_id);
}

Result<bool> UserExists(const std::string& user_id) { return Handle().reads.UserExists(user_id); }

Result<structs::User> GetUser(const std::string& user_id) {
  return Handle().reads.GetUser(user_id);
}

ReadTogether::ReadTogether() : started_(Handle().reads.BeginReadTransaction()) {}

std::optional<ReadTogether> ReadTogether::LockedWithin(std::chrono::milliseconds limit) {
  constexpr std::chrono::microseconds kRetryEvery(250);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::optional<ReadTogether> locked = LockedNow()) return locked;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kRetryEvery);
  }
}

std::optional<ReadTogether> ReadTogether::LockedNow() {
  if (!Handle().reads.BeginLockedReadTransaction()) return std::nullopt;
  return ReadTogether(true);
}

ReadTogether::~ReadTogether() {
  if (started_) Handle().reads.EndReadTransaction();
}

}  // namespace riskd::database
