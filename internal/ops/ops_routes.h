// The ops listener's routes: GET (or HEAD) /metrics, /healthz and /readyz.
// Every answer is made on the I/O thread from counters and copies already
// at hand: nothing here waits for the store or the broker.
#pragma once

#include <functional>

#include "internal/ops/exposition.h"
#include "internal/ops/readiness.h"
#include "internal/rest/routes.h"

namespace riskd::ops {

class OpsRoutes final : public rest::Routes {
 public:
  // REQUIRES: `exposition` outlives the routes; `readiness` is thread-safe.
  OpsRoutes(Exposition& exposition, std::function<Readiness()> readiness)
      : exposition_(exposition), readiness_(std::move(readiness)) {}

  // /metrics: 200, the text format. /healthz: 200 while the process serves.
  // /readyz: 200 or 503 with readiness.h's JSON. Another method on these
  // paths: 405 naming GET and HEAD; any other path: 404. The query is not
  // looked at.
  rest::Routed Route(std::string_view method, const rest::RequestTarget& target) const override;

 private:
  Exposition& exposition_;
  const std::function<Readiness()> readiness_;
};

}  // namespace riskd::ops
