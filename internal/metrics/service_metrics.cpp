#include "internal/metrics/service_metrics.h"

namespace riskd::metrics {
namespace {

// Constant-initialised: no guard on each access and no order of
// initialisation to get wrong. Its destructor is trivial, so a thread still
// counting while the process exits finds it intact.
constinit ServiceMetrics service;

}  // namespace

ServiceMetrics& Service() { return service; }

std::string_view HttpRouteLabel(HttpRoute route) {
  switch (route) {
    case HttpRoute::kRiskScore:
      return "/risk/score/{user_id}";
    case HttpRoute::kRiskScores:
      return "/risk/scores";
    case HttpRoute::kMetrics:
      return "/metrics";
    case HttpRoute::kHealthz:
      return "/healthz";
    case HttpRoute::kReadyz:
      return "/readyz";
    case HttpRoute::kOther:
      break;
  }
  return "other";
}

}  // namespace riskd::metrics
