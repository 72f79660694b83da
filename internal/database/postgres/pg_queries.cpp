#include "internal/database/postgres/pg_queries.h"

namespace riskd::database {

std::string PgUpsertUsers(int rows) {
  std::string sql =
      "INSERT INTO users (user_key, user_id, first_added, last_update, risk_level) VALUES ";
  for (int row = 0; row < rows; ++row) {
    const auto param = [row](int n) { return "$" + std::to_string(4 * row + n); };
    if (row > 0) sql += ", ";
    sql += "(" + param(1) + ", " + param(2) + ", " + param(3) + ", " + param(3) + ", " + param(4) +
           ")";
  }
  sql +=
      " ON CONFLICT (user_key) DO UPDATE SET last_update = EXCLUDED.last_update, "
      "risk_level = EXCLUDED.risk_level RETURNING user_key, (xmax = 0) AS inserted";
  return sql;
}

}  // namespace riskd::database
