// Routes: what one server answers. The session (session.h) reads, frames,
// bounds and counts requests the same way for every server; a Routes
// decides what each request gets, and names the route it is counted under
// (metrics/service_metrics.h).
#pragma once

#include <string_view>

#include "internal/metrics/service_metrics.h"
#include "internal/rest/request_target.h"
#include "internal/rest/router.h"

namespace riskd::rest {

struct Routed {
  metrics::HttpRoute route = metrics::HttpRoute::kOther;
  RouteDecision decision;
};

// Thread safety: Route is called from every I/O thread at once.
class Routes {
 public:
  virtual ~Routes() = default;

  // Runs on the I/O thread that read the request, so it never blocks: what
  // must wait for the store is handed back as a RiskScoreRoute, which the
  // session runs off the I/O thread when it has to.
  // `method` as it appeared in the request line (HEAD comes as GET).
  virtual Routed Route(std::string_view method, const RequestTarget& target) const = 0;
};

// The risk endpoint's table (router.h). Never destroyed.
const Routes& RiskRoutes();

}  // namespace riskd::rest
