#include "internal/database/pg_queries.h"

namespace riskd::database {

std::string PgUpsertUsers(int rows) {
  std::string sql = "INSERT INTO users (user_id, first_added, last_update, risk_level) VALUES ";
  for (int row = 0; row < rows; ++row) {
    const std::string id = "$" + std::to_string(3 * row + 1);
    const std::string time = "$" + std::to_string(3 * row + 2);
    const std::string level = "$" + std::to_string(3 * row + 3);
    if (row > 0) sql += ", ";
    sql += "(" + id + ", " + time + ", " + time + ", " + level + ")";
  }
  sql +=
      " ON CONFLICT (user_id) DO UPDATE SET last_update = EXCLUDED.last_update, "
      "risk_level = EXCLUDED.risk_level RETURNING user_id, (xmax = 0) AS inserted";
  return sql;
}

}  // namespace riskd::database
