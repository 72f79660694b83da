// The JSON form of structs::User, the body of every risk score answer:
//
//   {"user_id":"abc","first_added":"2020-03-01T12:00:00Z",
//    "last_update":"2020-03-01T12:00:00Z","risk_level":3}
//
// (one line, no blanks, nothing after the closing brace). Texts go through
// json::AppendString, the escaper the logger uses too.
#pragma once

#include <string>
#include <string_view>

#include "internal/structs/user.h"

namespace riskd::api {

// Marks a user the store has never seen; no valid date, never parsed.
inline constexpr char kZeroTime[] = "0000-00-00T00:00:00.000Z";

// The record answered for an id without a row: the id, kZeroTime twice, -1.
structs::User DefaultUser(std::string_view user_id);

std::string UserJson(const structs::User& user);

}  // namespace riskd::api
