// One HTTP connection of the server.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "internal/rest/descriptor_reserve.h"
#include "internal/rest/header_budget.h"
#include "internal/rest/read_pool.h"
#include "internal/rest/request_limits.h"
#include "internal/rest/routes.h"
#include "internal/tls/listener_tls.h"

namespace riskd::rest {

// What every session of a server shares. Outlives every session.
struct SessionShared {
  ReadPool& read_pool;
  HeaderBudget& header_budget;
  TimeLimits time_limits = {};
  const Routes& routes = RiskRoutes();
  // The listener's TLS; null: plain HTTP.
  const tls::ListenerTls* tls = nullptr;
};

// Serves `socket` until the client leaves, an answer closes the connection
// or a time limit passes. Requests are taken one after the other: each is
// routed on the socket's executor by `shared.routes` once its header is
// parsed, read whole (its body dropped, unless the route is POST
// /risk/scores, which keeps up to api::kMaxBatchBodyBytes and answers 413
// beyond, before reading a body whose Content-Length says so), answered, and counted by route and
// status with its duration (metrics/service_metrics.h); the route's handler reads the store on
// the I/O thread only while that thread holds the store's lock
// (store_read_turn.h), else on the read pool. A header beyond the
// connection's own few kilobytes is buffered out of the header budget. The
// session keeps itself alive while it has an operation pending, so an idle
// connection holds a socket and a small buffer but no thread; `slot` is
// released when the socket has been closed.
// With `shared.tls` the connection speaks TLS with the context the listener
// has at the accept (listener_tls.h): the handshake counts against the
// first header's time limit and, while under way, against the header
// budget (kHandshakeBytes; a connection that finds it spent is closed at
// once), a client whose certificate names no allowed
// name gets 403 for every request, and the connection ends with
// close_notify. Once a SIGHUP reload has replaced that context, the request
// in progress is answered with "Connection: close" and a request begun
// later is not answered: the connection closes.
// REQUIRES: `socket`'s executor runs one handler at a time (a strand, or an
// io_context run by one thread).
void StartSession(boost::asio::ip::tcp::socket socket, const SessionShared& shared,
                  ConnectionSlot slot);

}  // namespace riskd::rest
