/*
 * Answers the ops paths: the path picks the route, then the method is checked, and only then is a
 * body built from the exposition or the readiness callback.
 */
#include "internal/ops/ops_routes.h"

namespace riskd::ops {
namespace {

using metrics::HttpRoute;
using rest::Response;

Response WithBody(int status, std::string content_type, std::string body) {
  Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::move(content_type)});
  // A probe or a scraper must never be shown an old answer by a cache.
  response.headers.push_back({"Cache-Control", "no-store"});
  response.body = std::move(body);
  return response;
}

HttpRoute RouteOf(std::string_view path) {
  if (path == "/metrics") return HttpRoute::kMetrics;
  if (path == "/healthz") return HttpRoute::kHealthz;
  if (path == "/readyz") return HttpRoute::kReadyz;
  return HttpRoute::kOther;
}

}  // namespace

rest::Routed OpsRoutes::Route(std::string_view method, const rest::RequestTarget& target) const {
  const HttpRoute route = RouteOf(target.path);
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
  if (route == HttpRoute::kOther) return {route, rest::PlainTextError(404)};
  if (method != "GET") {
    Response refused = rest::PlainTextError(405);
    refused.headers.push_back({"Allow", "GET, HEAD"});
    return {route, std::move(refused)};
  }
  switch (route) {
    case HttpRoute::kMetrics:
      return {route, WithBody(200, Exposition::kContentType, exposition_.Scrape())};
    case HttpRoute::kReadyz: {
      // Status and body come from one reading, so they agree even if readiness changes meanwhile.
      const Readiness readiness = readiness_();
      return {route, WithBody(readiness.ready() ? 200 : 503, "application/json; charset=UTF-8",
                              readiness.Json())};
    }
    // Only /healthz gets here, as kOther was answered above; it asks nothing of store or consumer.
    default:
      return {route, WithBody(200, "application/json; charset=UTF-8", R"({"status":"ok"})")};
  }
}

}  // namespace riskd::ops
