// One HTTP connection of the server.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "internal/rest/read_pool.h"

namespace riskd::rest {

// Serves `socket` until the client leaves or an answer closes the
// connection. Requests are taken one after the other: each is read whole
// (its body read and dropped), routed on the socket's executor, and answered;
// the route's handler reads the store on the I/O thread only while that
// thread holds the store's lock (store_read_turn.h), else on `read_pool`. The
// session keeps itself alive while it has an operation pending, so an idle
// connection holds a socket and a buffer but no thread.
// REQUIRES: `socket`'s executor runs one handler at a time (a strand, or an
// io_context run by one thread); `read_pool` outlives every session.
void StartSession(boost::asio::ip::tcp::socket socket, ReadPool& read_pool);

}  // namespace riskd::rest
