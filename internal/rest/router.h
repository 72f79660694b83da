// The route table of the service: /risk/score/{user_id} for every method,
// with path cleaning and strict-slash redirects, and POST /risk/scores
// (another method there: 405 with Allow: POST).
//
// Routing is a pure function of the request line, so it runs on the I/O
// thread that read the request; only the route's handler leaves it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "internal/rest/request_target.h"
#include "internal/rest/response.h"

namespace riskd::rest {

// The request goes to api::RiskScore with this path variable.
struct RiskScoreRoute {
  std::string user_id;
};

// The request goes to api::RiskScores with its Content-Type and body.
struct RiskScoresRoute {};
inline constexpr std::string_view kRiskScoresPath = "/risk/scores";

// Either the router's own answer (a redirect, 405 or the not-found answer)
// or the route to hand the request to.
using RouteDecision = std::variant<Response, RiskScoreRoute, RiskScoresRoute>;

// `method` as it appeared in the request line.
RouteDecision Route(std::string_view method, const RequestTarget& target);

}  // namespace riskd::rest
