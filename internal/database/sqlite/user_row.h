// How a result row of the user read becomes a User.
#pragma once

#include <cstdint>
#include <string>

#include "internal/database/sqlite/statement.h"
#include "internal/status/status.h"
#include "internal/structs/user.h"

namespace riskd::database {

// A column as text. Columns declared DATE, DATETIME or TIMESTAMP follow the
// timestamp read-back rule (stored_time.h) for TEXT and INTEGER values; any
// REAL is rendered by ShortestRealText; other values come as stored. NULL
// cannot be converted.
Result<std::string> ColumnAsText(const Statement& row, int column);

// A column as a signed 64-bit integer: an INTEGER as stored; a text (or a
// REAL's text) only when it is a whole decimal number in range.
Result<int64_t> ColumnAsInteger(const Statement& row, int column);

// Fills `user` from the row's user_id, first_added, last_update and
// risk_level, in that order, stopping at the first column that cannot be
// converted (the fields read so far stay filled).
// REQUIRES: the row has those four columns.
Status ReadUserRow(const Statement& row, structs::User& user);

}  // namespace riskd::database
