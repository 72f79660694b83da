/*
 * Turns a method and a parsed target into a redirect, an error answer or a route for a handler.
 * Route compares the path with its cleaned form first, then with the exact batch path, then with
 * the user prefix, so the later checks can rely on a clean path. The redirect helpers build their
 * Location from the parsed target, and everything here works on its arguments alone, with no
 * shared state.
 */
#include "internal/rest/router.h"

#include "internal/api/batch_request.h"
#include "internal/rest/path_clean.h"
#include "internal/rest/percent_encoding.h"

namespace riskd::rest {
namespace {

constexpr std::string_view kRoutePrefix = "/risk/score/";

// The request URL with `path` in place of its own: origin, the path
// percent-encoded anew, and the query exactly as received.
std::string UrlWithPath(const RequestTarget& target, std::string_view path) {
  std::string url = target.origin;
  url += EscapePath(path);
  // The flag, not the query's length, decides on the '?': a target that ends in a bare '?' keeps
  // it in the Location.
  if (target.has_query) {
    url += '?';
    url += target.raw_query;
  }
  return url;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// A cleaned path gets a bare 301: no Content-Type and no body, whatever the
// method.
Response CleanPathRedirect(std::string location) {
  Response response;
  response.status = 301;
  response.headers.push_back({"Location", std::move(location)});
  return response;
}

// The trailing-slash redirect also names its HTML for GET and HEAD, and GET
// gets the HTML itself.
Response TrailingSlashRedirect(std::string_view method, std::string location) {
  Response response;
  response.status = 301;
  if (method == "GET" || method == "HEAD") {
    response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  }
  if (method == "GET") {
    // The location holds the query as received, so a quote in it could otherwise end the
    // attribute. This must run before the location is moved into the header below.
    response.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  response.headers.push_back({"Location", std::move(location)});
  return response;
}

Response NotFound() {
  Response response;
  response.status = 404;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  response.body = "404 page not found\n";
  return response;
}

}  // namespace

RouteDecision Route(std::string_view method, const RequestTarget& target) {
  const std::string& path = target.path;
  if (!IsCleanRoutePath(path)) {
    // Redirects only if cleaning changes something, since a redirect to the same path would loop.
    if (std::string clean = CleanRoutePath(path); clean != path) {
      return CleanPathRedirect(UrlWithPath(target, clean));
    }
  }
  if (path == kRiskScoresPath) {
    if (method == "POST") return RiskScoresRoute{};
    return FromReply(api::RefuseBatch(api::BadBatch::kMethod));
  }
  if (!path.starts_with(kRoutePrefix)) return NotFound();
  std::string_view user_id = std::string_view(path).substr(kRoutePrefix.size());
  const bool trailing_slash = user_id.ends_with('/');
  if (trailing_slash) user_id.remove_suffix(1);
  // The path is already decoded, so /risk/score/a%2Fb arrives as a/b and is refused here, before
  // the slash redirect.
  if (user_id.empty() || user_id.find('/') != std::string_view::npos) return NotFound();
  if (trailing_slash) {
    return TrailingSlashRedirect(method, UrlWithPath(target, path.substr(0, path.size() - 1)));
  }
  return RiskScoreRoute{std::string(user_id)};
}

}  // namespace riskd::rest
