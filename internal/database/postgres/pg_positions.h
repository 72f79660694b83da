// PgPositions: the positions of a shared PostgreSQL store (beside the
// partitions' claims, pg_queries.h), for the consumer thread, on a
// connection of its own opened for each call: they are asked for once per
// assignment.
#pragma once

#include <map>
#include <string>

#include "internal/database/postgres/pg_connection.h"
#include "internal/structs/store_positions.h"

namespace riskd::database {

class PgPositions final : public structs::PositionStore {
 public:
  explicit PgPositions(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  Result<structs::StoredPositions> Read() override;
  Result<structs::StoredPositions> Adopt(const std::map<int32_t, int64_t>& committed) override;

 private:
  const std::string conninfo_;
};

}  // namespace riskd::database
