// The JSON error answers of the query routes: {"error":"<what>"}, one line,
// the text through the one JSON escaper.
#pragma once

#include <string_view>

#include "internal/api/api.h"

namespace riskd::api {

// `status` with {"error": `what`} as its JSON body.
Reply ErrorReply(int status, std::string_view what);

// The answer while the store cannot be read: 503 with Retry-After. Counts
// the failed read (metrics::StoreMetrics::read_failures).
Reply StoreUnavailable();

}  // namespace riskd::api
