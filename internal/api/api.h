// The handlers of the query routes: GET /risk/score/{user_id} and
// POST /risk/scores. docs/openapi.yaml is their contract.
//
// Each reads the store once (database::FindUsers: one or many users, one
// state of the store), which may wait for it, so the HTTP server calls them
// off its I/O threads unless the thread holds the store's read lock for its
// turn (rest/store_read_turn.h). They keep no state and take no lock: any
// thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace riskd::api {

// What the handler writes. The HTTP layer adds Date and framing.
struct Reply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string retry_after;   // empty: no Retry-After header
  std::string allow;         // empty: no Allow header
  std::string body;
};

inline constexpr char kJsonContentType[] = "application/json; charset=UTF-8";

// The stored record of `user_id` as JSON (200), or the default record when
// the store holds no row for it (200). When the store cannot answer, the
// failure is logged and the reply is 503 with Retry-After and a short JSON
// body naming the failure: a client must never take an outage for an
// unknown user.
Reply RiskScore(const std::string& user_id);

// POST /risk/scores: {"users":[...]} (200), one record per id asked, in
// order, each byte for byte RiskScore's body for that id; all read in one
// state of the store. A request refused (batch_request.h) gets its JSON
// error answer; a store that cannot answer, 503 as RiskScore.
// `content_type`: the request's Content-Type, empty when absent.
Reply RiskScores(std::string_view content_type, std::string_view body);

}  // namespace riskd::api
