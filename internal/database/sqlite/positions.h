// The positions table of ./data/local.db: per Kafka partition, the next
// offset to read. The writer moves it in the transaction that applies the
// events (WritePositions); the consumer reads it on every assignment
// through SqlitePositions, on a connection of its own.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/database/sqlite/cached_connection.h"
#include "internal/status/status.h"
#include "internal/structs/message.h"
#include "internal/structs/store_positions.h"

namespace riskd::database {

// Whether the file has a table of this name. The file's read lock is taken
// (waiting up to the busy timeout) and released.
Result<bool> TableExists(CachedConnection& connection, std::string_view table);

// Inside the transaction that applies `events` (in order): sets each
// partition's position to one past the last of its events there. Events not
// from Kafka (partition < 0) move nothing. Failures come with SQLite's
// scope (a missing table is store-wide).
Status WritePositions(CachedConnection& connection, std::span<const structs::Message> events);

// Thread safety: one thread at a time (the consumer's).
class SqlitePositions final : public structs::PositionStore {
 public:
  explicit SqlitePositions(std::string path) : path_(std::move(path)) {}

  // A file that does not exist has no positions (and is not made here).
  Result<structs::StoredPositions> Read() override;
  Result<structs::StoredPositions> Adopt(const std::map<int32_t, int64_t>& committed) override;

 private:
  Result<structs::StoredPositions> ReadOn(CachedConnection& connection);

  const std::string path_;
};

}  // namespace riskd::database
