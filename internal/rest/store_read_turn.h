// Store reads on an I/O thread, a turn of its event loop at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace riskd::rest {

// An I/O thread runs the handlers that are ready one after the other; a turn
// is such a run. The first request of a turn that needs the store tries to
// take the file's read lock without waiting (database::ReadTogether::
// LockedNow). When it gets it, the thread answers that turn's requests
// itself, keeping the lock until a handler posted at that moment runs,
// after those already queued: under load the lock is taken once per turn
// instead of twice per request, and no request crosses threads. When the
// lock is not free at once (the writer is committing, another process holds
// it), that turn's requests go to the read pool, where waiting for the lock
// stalls no connection.
//
// True when the calling thread holds the store's read lock for the rest of
// its current turn.
// REQUIRES: called on the one thread that runs `io`.
bool StoreReadLockHeldThisTurn(const boost::asio::any_io_executor& io);

}  // namespace riskd::rest
