// The handler of /risk/score/{user_id}.
//
// RiskScore blocks on the store (in ./data/local.db two reads for a known
// user, one for an unknown one; in a shared store one statement), so the HTTP server calls it on its read pool, never on an
// I/O thread. It keeps no state and takes no lock: any thread may call it.
#pragma once

#include <string>

namespace riskd::api {

// What the handler writes. The HTTP layer adds Date and framing.
struct Reply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string retry_after;   // empty: no Retry-After header
  std::string body;
};

inline constexpr char kJsonContentType[] = "application/json; charset=UTF-8";

// The stored record of `user_id` as JSON (200), or the default record when
// the store holds no row for it (200). When the store cannot answer (the
// existence test or the read of the row fails), the failure is logged and
// the reply is 503 with Retry-After and a short JSON body naming the
// failure: a client must never take an outage for an unknown user.
Reply RiskScore(const std::string& user_id);

}  // namespace riskd::api
