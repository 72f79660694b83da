// The HTTP server of /risk/score/{user_id} (http_address, port 8080 by
// default) and its router.
#pragma once

#include <chrono>

#include "internal/rest/listen_address.h"
#include "internal/rest/routes.h"
#include "internal/tls/listener_tls.h"

namespace riskd::rest {

// A server besides the risk endpoint (the ops listener): its own address
// and routes, served by the same I/O threads, read pool, header budget,
// descriptor reserve and time limits.
struct ExtraServer {
  ListenAddress address;
  const Routes& routes;  // outlives the process's serving
  const tls::ListenerTls* tls = nullptr;  // null: plain HTTP
};

// Serves until Stop, `extra` too when given. When serving ends otherwise (a
// port cannot be bound, or accepting fails for good) it logs the error at
// fatal level and the process exits with status 1. With `tls` the risk
// endpoint speaks HTTPS only (session.h).
void Start(const ExtraServer* extra = nullptr, const tls::ListenerTls* tls = nullptr);

// Stops accepting on every listener, answers the requests already read
// (their connections close after the answer) and returns once none is left
// unanswered, or at `deadline` (false). Start, if it runs, then never
// returns: the caller ends the process. Any thread, also before Start.
bool Stop(std::chrono::steady_clock::time_point deadline);

}  // namespace riskd::rest
