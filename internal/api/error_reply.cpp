#include "internal/api/error_reply.h"

#include "internal/json/json_string.h"
#include "internal/metrics/service_metrics.h"

namespace riskd::api {

Reply ErrorReply(int status, std::string_view what) {
  Reply reply;
  reply.status = status;
  reply.content_type = kJsonContentType;
  reply.body = "{\"error\":";
  json::AppendString(reply.body, what);
  reply.body += '}';
  return reply;
}

// One second: a lock or a brief fault has often passed by then, and clients
// that do retry stay spread out. Every read failure ends here, so it is
// counted here.
Reply StoreUnavailable() {
  metrics::Service().store.read_failures.Add();
  Reply reply = ErrorReply(503, "risk store unavailable");
  reply.retry_after = "1";
  return reply;
}

}  // namespace riskd::api
