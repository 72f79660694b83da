#include "internal/rest/routes.h"

#include <variant>

namespace riskd::rest {
namespace {

class RiskEndpoint final : public Routes {
 public:
  Routed Route(std::string_view method, const RequestTarget& target) const override {
    RouteDecision decision = rest::Route(method, target);
    // Every answer on the batch path counts under its route, refusals
    // included.
    metrics::HttpRoute route = metrics::HttpRoute::kOther;
    if (std::holds_alternative<RiskScoreRoute>(decision)) route = metrics::HttpRoute::kRiskScore;
    if (target.path == kRiskScoresPath) route = metrics::HttpRoute::kRiskScores;
    return Routed{route, std::move(decision)};
  }
};

}  // namespace

const Routes& RiskRoutes() {
  static const RiskEndpoint* const routes = new RiskEndpoint;
  return *routes;
}

}  // namespace riskd::rest
