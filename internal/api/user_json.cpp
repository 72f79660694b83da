/*
 * Builds one user's JSON object by appending to a single string; an id without a row becomes an
 * ordinary record first, so stored and unknown users take the same path through UserJson.
 */
#include "internal/api/user_json.h"

#include "internal/json/json_string.h"

namespace riskd::api {

structs::User DefaultUser(std::string_view user_id) {
  return structs::User{std::string(user_id), kZeroTime, kZeroTime, -1};
}

std::string UserJson(const structs::User& user) {
  std::string out;
  out.reserve(96 + user.UserID.size());
  out += "{\"user_id\":";
  json::AppendString(out, user.UserID);
  out += ",\"first_added\":";
  json::AppendString(out, user.FirstAdded);
  out += ",\"last_update\":";
  json::AppendString(out, user.LastUpdate);
  out += ",\"risk_level\":";
  out += std::to_string(user.RiskLevel);
  out += '}';
  return out;
}

}  // namespace riskd::api
