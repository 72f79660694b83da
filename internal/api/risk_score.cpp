#include "internal/api/api.h"
#include "internal/api/user_json.h"
#include "internal/database/database.h"
#include "internal/logs/logger.h"

namespace riskd::api {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/api";

using logs::LogLevel;

}  // namespace

// The existence test and the read see one state of the store, and take
// the file's read lock once between them.
Reply RiskScore(const std::string& user_id) {
  database::ReadTogether one_state;
  if (!database::CheckIfUserExists(user_id)) {
    return Reply{kJsonContentType, UserJson(DefaultUser(user_id))};
  }
  Result<structs::User> user = database::GetUser(user_id);
  if (!user.ok()) {
    LOG_MESSAGE(LogLevel::kError, "There was an error while retrieving the user: ", user.status());
    return Reply{};
  }
  // Encoding cannot fail: every text has a JSON form (bad bytes become
  // U+FFFD), so there is no "converting the user to JSON" failure to log.
  return Reply{kJsonContentType, UserJson(user.value())};
}

}  // namespace riskd::api
