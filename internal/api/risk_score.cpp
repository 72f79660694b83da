#include "internal/api/api.h"
#include "internal/api/error_reply.h"
#include "internal/api/user_json.h"
#include "internal/database/database.h"

namespace riskd::api {

// Encoding cannot fail: every text has a JSON form (bad bytes become
// U+FFFD), so there is no "converting the user to JSON" failure to log.
// The store logged any failure of its read.
Reply RiskScore(const std::string& user_id) {
  const Result<std::optional<structs::User>> found = database::FindUser(user_id);
  if (!found.ok()) return StoreUnavailable();
  Reply reply;
  reply.content_type = kJsonContentType;
  reply.body = UserJson(found.value() ? *found.value() : DefaultUser(user_id));
  return reply;
}

}  // namespace riskd::api
