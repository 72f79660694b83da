/*
 * Answers a batch of user ids with one JSON object whose users array keeps the order of the ids,
 * filling in a default record for an id without a row; a refused request or a failed lookup
 * returns before any body is built.
 */
#include <variant>

#include "internal/api/api.h"
#include "internal/api/batch_request.h"
#include "internal/api/error_reply.h"
#include "internal/api/user_json.h"
#include "internal/database/database.h"
#include "internal/metrics/service_metrics.h"

namespace riskd::api {

Reply RiskScores(std::string_view content_type, std::string_view body) {
  std::variant<std::vector<std::string>, BadBatch> asked = ParseBatchRequest(content_type, body);
  if (const BadBatch* why = std::get_if<BadBatch>(&asked)) return RefuseBatch(*why);
  const std::vector<std::string>& ids = std::get<std::vector<std::string>>(asked);
  metrics::Service().http.batch_ids.Observe(ids.size());
  const Result<std::vector<std::optional<structs::User>>> found = database::FindUsers(ids);
  if (!found.ok()) return StoreUnavailable();  // the store logged the failure
  Reply reply;
  reply.content_type = kJsonContentType;
  reply.body.reserve(16 + ids.size() * 128);
  reply.body = "{\"users\":[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) reply.body += ',';
    // Rows are matched to ids by position alone, so FindUsers must return one entry per id, in the
    // same order.
    const std::optional<structs::User>& user = found.value()[i];
    reply.body += UserJson(user ? *user : DefaultUser(ids[i]));
  }
  reply.body += "]}";
  return reply;
}

}  // namespace riskd::api
