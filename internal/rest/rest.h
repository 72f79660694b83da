// The HTTP server on port 8080 and its router.
#pragma once

#include "internal/rest/listen_address.h"
#include "internal/rest/routes.h"

namespace riskd::rest {

// A server besides the risk endpoint (the ops listener): its own address
// and routes, served by the same I/O threads, read pool, header budget,
// descriptor reserve and time limits.
struct ExtraServer {
  ListenAddress address;
  const Routes& routes;  // outlives the process's serving
};

// Serves for the life of the process, `extra` too when given. When serving
// ends (a port cannot be bound, or accepting fails for good) it logs the
// error at fatal level and the process exits with status 1.
[[noreturn]] void Start(const ExtraServer* extra = nullptr);

}  // namespace riskd::rest
