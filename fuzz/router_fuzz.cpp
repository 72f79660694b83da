// The router on arbitrary request targets: parsing, path cleaning,
// matching and both redirects, each checked against a plain restatement of
// its rule, and every redirect followed to see that it lands.
//
// Input: the first byte picks the method, the rest is the raw target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/rest/path_clean.h"
#include "internal/rest/percent_encoding.h"
#include "internal/rest/request_target.h"
#include "internal/rest/router.h"

namespace {

using riskd::rest::Response;
using riskd::rest::RiskScoreRoute;
using riskd::rest::RouteDecision;

// Points into the fuzzer's buffer, so it is valid only during the current call. The entry point
// sets it before the first check.
std::string_view g_input;  // for the failure report

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "router fault: %s\n  target: %.*s\n", what.c_str(),
               static_cast<int>(g_input.size()), g_input.data());
  std::abort();
}

// Does not return when the check fails, so later lines may dereference what an earlier Expect has
// established. The text in what is built even when the check passes.
void Expect(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  // Runs one step past the end to close the last segment. "/a//b" gives "", "a", "", "b", and an
  // empty path gives one empty segment.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segments.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return segments;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Go's path.Clean, segment by segment.
std::string ReferenceClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> kept;
  for (const std::string& segment : Segments(path)) {
    // Dropping empty segments collapses repeated slashes and also removes the ones that a leading
    // or trailing slash produces.
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      kept.push_back(segment);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back("..");
    }
  }
  const std::string clean = (rooted ? "/" : "") + Join(kept);
  // A relative path that cancels out, such as "a/..", leaves nothing and is written as ".".
  return clean.empty() ? "." : clean;
}

// The router's clean form: "/" for empty, else rooted, cleaned, and its
// trailing "/" given back.
std::string ReferenceRouteClean(std::string_view path) {
  if (path.empty()) return "/";
  // The added slash roots a relative path; if there was one already, the extra empty segment is
  // dropped. "a/b/../" cleans to "/a" and gets its slash back, while "/a/.." ends in no slash and
  // stays "/".
  std::string clean = ReferenceClean("/" + std::string(path));
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// The value of a hex digit in either case, or -1, which ReferenceUnescape tests for before
// combining two digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> ReferenceUnescape(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
    } else if (i + 2 < raw.size() && Hex(raw[i + 1]) >= 0 && Hex(raw[i + 2]) >= 0) {
      out += static_cast<char>(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The percent sign is in the set because escapes start with it. '?' is not, since it would start
// the query.
bool KeptInLocation(char c) {
  return std::string_view(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~$&+,/:;=@%")
             .find(c) != std::string_view::npos;
}

// Compares names exactly, case included, and returns the first match. The pointer is into response
// and lasts no longer than it does.
const std::string* HeaderValue(const Response& response, std::string_view name) {
  for (const auto& header : response.headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

// A Location parses back into the same origin and query, with `path`.
riskd::rest::RequestTarget FollowLocation(const riskd::rest::RequestTarget& from,
                                          const std::string& location, const std::string& path) {
  // The part between the origin and the first '?'. With no '?' the count is huge and substr cuts
  // it at the end of the location.
  const std::string_view escaped = std::string_view(location).substr(
      from.origin.size(), location.find('?') - from.origin.size());
  for (const char c : escaped) Expect(KeptInLocation(c), "Location path holds an unescaped byte");
  Expect(from.origin.empty() || location.starts_with(from.origin), "Location lost its origin");
  // A location that starts with "//" would be read as a host name followed by a path, and lead the
  // client to another site.
  Expect(!from.origin.empty() || !location.starts_with("//"), "Location is scheme-relative");
  riskd::Result<riskd::rest::RequestTarget> again = riskd::rest::ParseRequestTarget(location);
  Expect(again.ok(), "Location does not parse: " + location);
  const riskd::rest::RequestTarget& next = again.value();
  // Comparing parsed parts rather than text leaves the router free in how it escapes, as long as
  // the path decodes to the same bytes.
  Expect(next.origin == from.origin, "Location changed the origin");
  Expect(next.path == path, "Location decodes to another path: " + location);
  Expect(next.has_query == from.has_query && next.raw_query == from.raw_query,
         "Location changed the query");
  return next;
}

// Derives the expected answer from the path alone, in the order clean-path redirect, 404, route,
// trailing-slash redirect. The same method is used when a redirect is followed.
void CheckRoute(std::string_view method, const riskd::rest::RequestTarget& target) {
  const std::string& path = target.path;
  const std::string clean = ReferenceRouteClean(path);
  const RouteDecision decision = riskd::rest::Route(method, target);
  const Response* response = std::get_if<Response>(&decision);

  if (clean != path) {
    Expect(response && response->status == 301, "unclean path not redirected");
    Expect(response->headers.size() == 1 && response->body.empty(),
           "clean-path redirect has more than a Location");
    // The redirect lands on a clean path, which routes without a second
    // cleaning (at most a trailing-slash redirect follows).
    return CheckRoute(method, FollowLocation(target, response->headers[0].value, clean));
  }

  constexpr std::string_view kPrefix = "/risk/score/";
  std::string_view rest = path;
  const bool prefixed = rest.starts_with(kPrefix);
  rest.remove_prefix(prefixed ? kPrefix.size() : 0);
  const bool slash = rest.ends_with('/');
  const std::string_view id = slash ? rest.substr(0, rest.size() - 1) : rest;
  // Just one non-empty segment may follow the prefix. "/risk/score/42" and "/risk/score/42/" both
  // give the id "42", while "/risk/score/" and "/risk/score/4/2" match nothing.
  const bool matched = prefixed && !id.empty() && id.find('/') == std::string_view::npos;

  // Tested before the trailing slash, so a path such as "/other/" gets 404 and no redirect.
  if (!matched) {
    Expect(response && response->status == 404, "unmatched path not answered 404");
    Expect(response->body == "404 page not found\n", "404 body");
    return;
  }
  if (!slash) {
    const auto* route = std::get_if<RiskScoreRoute>(&decision);
    Expect(route && route->user_id == id, "matched path not routed to RiskScore with its id");
    return;
  }
  Expect(response && response->status == 301, "trailing slash not redirected");
  const std::string* location = HeaderValue(*response, "Location");
  Expect(location != nullptr, "trailing-slash redirect without Location");
  // GET and HEAD must both carry the header, but only GET has a body; other methods have neither.
  Expect(
      (HeaderValue(*response, "Content-Type") != nullptr) == (method == "GET" || method == "HEAD"),
      "trailing-slash redirect Content-Type");
  Expect(response->body.empty() == (method != "GET"), "trailing-slash redirect body");
  if (method == "GET") {
    // The opening text is 9 bytes long and the closing one 26. The first markup character after
    // the opening must therefore be the quote that starts the closing text, which proves that the
    // link itself holds none.
    Expect(response->body.starts_with("<a href=\"") &&
               response->body.ends_with("\">Moved Permanently</a>.\n\n") &&
               response->body.find_first_of("<>\"'", 9) == response->body.size() - 26,
           "redirect HTML not escaped: " + response->body);
  }
  // One slash is removed and the result must reach the route directly, with the same id and no
  // further redirect.
  const riskd::rest::RequestTarget next =
      FollowLocation(target, *location, path.substr(0, path.size() - 1));
  const RouteDecision after = riskd::rest::Route(method, next);
  const auto* route = std::get_if<RiskScoreRoute>(&after);
  Expect(route && route->user_id == id, "trailing-slash redirect does not land on the route");
}

// Takes arbitrary bytes, not just well-formed paths, since these functions must hold to their
// rules on any string.
void CheckPathFunctions(std::string_view path) {
  Expect(riskd::rest::CleanPath(path) == ReferenceClean(path), "CleanPath");
  const std::string clean = riskd::rest::CleanRoutePath(path);
  Expect(clean == ReferenceRouteClean(path), "CleanRoutePath");
  // If cleaning a clean path changed it, a client could be redirected again and again.
  Expect(riskd::rest::CleanRoutePath(clean) == clean, "CleanRoutePath is not a fixed point");
  const std::string escaped = riskd::rest::EscapePath(path);
  for (const char c : escaped) Expect(KeptInLocation(c), "EscapePath left a byte unescaped");
  const riskd::Result<std::string> back = riskd::rest::UnescapePath(escaped);
  // For the round trip to hold, a literal '%' in the path must itself be escaped.
  Expect(back.ok() && back.value() == path, "UnescapePath(EscapePath(p)) != p");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "DELETE"};
  // The remainder maps any byte to a method: 7 % 5 = 2 picks POST.
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  g_input = raw;

  const std::optional<std::string> decoded = ReferenceUnescape(raw);
  const riskd::Result<std::string> unescaped = riskd::rest::UnescapePath(raw);
  // Must come before the next check, which reads the value whenever the reference accepted the
  // input.
  Expect(unescaped.ok() == decoded.has_value(), "UnescapePath verdict");
  Expect(!decoded || unescaped.value() == *decoded, "UnescapePath result");
  if (decoded) CheckPathFunctions(*decoded);
  // The undecoded bytes are checked too; they may still hold '%' sequences and '?', here taken as
  // plain path characters.
  CheckPathFunctions(raw);

  const riskd::Result<riskd::rest::RequestTarget> target = riskd::rest::ParseRequestTarget(raw);
  // A refused target ends the run, as there is nothing to route; the refusal itself is not judged.
  if (!target.ok()) return 0;
  const size_t query = raw.find('?');
  // The query starts at the first '?', and a target ending in '?' has a query that is present but
  // empty. Later question marks belong to the query.
  Expect(target.value().has_query == (query != std::string_view::npos), "query split");
  Expect(!target.value().has_query || target.value().raw_query == raw.substr(query + 1),
         "query not kept as received");
  CheckRoute(method, target.value());
  return 0;
}
