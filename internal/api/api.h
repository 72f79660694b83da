// The handler of /risk/score/{user_id}.
//
// RiskScore blocks on the store (two reads for a known user, one for an
// unknown one), so the HTTP server calls it on its read pool, never on an
// I/O thread. It keeps no state and takes no lock: any thread may call it.
#pragma once

#include <string>

namespace riskd::api {

// What the handler writes. The status is always 200; the HTTP layer adds
// Date and framing.
struct Reply {
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

inline constexpr char kJsonContentType[] = "application/json; charset=UTF-8";

// The stored record of `user_id` as JSON, or the default record when the
// store holds no row for it. When the row cannot be read, the failure is
// logged and the reply is empty: no Content-Type, no body.
Reply RiskScore(const std::string& user_id);

}  // namespace riskd::api
