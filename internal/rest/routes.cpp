#include "internal/rest/routes.h"

#include <variant>

namespace riskd::rest {
namespace {

class RiskEndpoint final : public Routes {
 public:
  Routed Route(std::string_view method, const RequestTarget& target) const override {
    RouteDecision decision = rest::Route(method, target);
    const metrics::HttpRoute route = std::holds_alternative<RiskScoreRoute>(decision)
                                         ? metrics::HttpRoute::kRiskScore
                                         : metrics::HttpRoute::kOther;
    return Routed{route, std::move(decision)};
  }
};

}  // namespace

const Routes& RiskRoutes() {
  static const RiskEndpoint* const routes = new RiskEndpoint;
  return *routes;
}

}  // namespace riskd::rest
