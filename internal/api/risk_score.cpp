#include "internal/api/api.h"
#include "internal/api/user_json.h"
#include "internal/database/database.h"
#include "internal/logs/logger.h"
#include "internal/metrics/service_metrics.h"

namespace riskd::api {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/api";

using logs::LogLevel;

// The answer while the store cannot be read. One second: a lock or a brief
// fault has often passed by then, and clients that do retry stay spread out.
// Every read failure ends here, so it is counted here.
Reply StoreUnavailable() {
  metrics::Service().store.read_failures.Add();
  return Reply{.status = 503,
               .content_type = kJsonContentType,
               .retry_after = "1",
               .body = R"({"error":"risk store unavailable"})"};
}

Reply JsonReply(const structs::User& user) {
  // Encoding cannot fail: every text has a JSON form (bad bytes become
  // U+FFFD), so there is no "converting the user to JSON" failure to log.
  Reply reply;
  reply.content_type = kJsonContentType;
  reply.body = UserJson(user);
  return reply;
}

// A shared store answers existence and row in one statement; its read
// logged any failure.
Reply SharedStoreRiskScore(const std::string& user_id) {
  Result<std::optional<structs::User>> found = database::FindUser(user_id);
  if (!found.ok()) return StoreUnavailable();
  if (!found.value()) return JsonReply(DefaultUser(user_id));
  return JsonReply(*found.value());
}

}  // namespace

// In ./data/local.db the existence test and the read see one state of the
// store, and take the file's read lock once between them. One statement
// answers both, unless it fails or would wait for the lock: then they are
// asked apart as they always were, so that a failure waits, shows and is
// logged exactly as before.
Reply RiskScore(const std::string& user_id) {
  if (database::StoreIsShared()) return SharedStoreRiskScore(user_id);
  database::ReadTogether one_state;
  if (Result<std::optional<structs::User>> found = database::FindLocalUserWithoutWaiting(user_id);
      found.ok()) {
    return JsonReply(found.value() ? *found.value() : DefaultUser(user_id));
  }
  const Result<bool> exists = database::UserExists(user_id);
  if (!exists.ok()) return StoreUnavailable();  // the store logged the failure
  if (!exists.value()) return JsonReply(DefaultUser(user_id));
  Result<structs::User> user = database::GetUser(user_id);
  if (!user.ok()) {
    LOG_MESSAGE(LogLevel::kError, "There was an error while retrieving the user: ", user.status());
    return StoreUnavailable();
  }
  return JsonReply(user.value());
}

}  // namespace riskd::api
