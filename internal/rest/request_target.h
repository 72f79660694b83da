// The request target of an HTTP request line, taken apart for routing.
#pragma once

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::rest {

struct RequestTarget {
  // "scheme://authority" (scheme in lower case) when the target was in
  // absolute form; empty for the usual origin form "/path?query".
  std::string origin;
  // The path with its percent-escapes resolved.
  std::string path;
  // Whether the target held a "?", and the text after the first one as
  // received (never decoded).
  bool has_query = false;
  std::string raw_query;
};

// Accepts the origin form ("/..."), the absolute form ("http://host/...") and
// the lone asterisk (path "*"). Anything else, and a path with a bad
// %-escape, is an error: the request cannot be parsed.
Result<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace riskd::rest
