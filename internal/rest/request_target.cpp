/*
 * Splits a request target into origin, raw query and decoded path. The query is cut off first, so
 * a slash or colon inside it cannot pass for part of the origin. The path is unescaped last, so an
 * escaped slash or question mark cannot move a boundary.
 */
#include "internal/rest/request_target.h"

#include <algorithm>
#include <cctype>

#include "internal/rest/percent_encoding.h"

namespace riskd::rest {
namespace {

// Length of a URI scheme followed by "://" at the start of `target`, or 0.
size_t SchemeLength(std::string_view target) {
  size_t i = 0;
  while (i < target.size()) {
    const auto c = static_cast<unsigned char>(target[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) break;
    ++i;
  }
  // Without the full "://" there is no scheme: "http:/x" gives 0 here and is then refused for
  // lacking a leading slash.
  if (i == 0 || target.substr(i, 3) != "://") return 0;
  return i;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget parsed;
  if (target == "*") {
    parsed.path = "*";
    return parsed;
  }
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    parsed.has_query = true;
    parsed.raw_query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  if (const size_t scheme = SchemeLength(target); scheme > 0) {
    const size_t authority_start = scheme + 3;
    const size_t path_start = std::min(target.find('/', authority_start), target.size());
    parsed.origin = Lower(target.substr(0, scheme)) + "://" +
                    std::string(target.substr(authority_start, path_start - authority_start));
    target = target.substr(path_start);
  } else if (target.empty() || target.front() != '/') {
    return Status::Error("invalid URI for request");
  }
  Result<std::string> path = UnescapePath(target);
  if (!path.ok()) return path.status();
  parsed.path = std::move(path.value());
  return parsed;
}

}  // namespace riskd::rest
