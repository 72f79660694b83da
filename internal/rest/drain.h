// The HTTP server's part of a shutdown. Once draining, every request whose
// header has been read is still answered, with "Connection: close", and its
// connection closes after the answer; the server reads no further request.
// The shutdown waits until no request is left unanswered.
#pragma once

#include <cstddef>

namespace riskd::rest {

// From now on answers close their connections. Any thread.
void BeginDrain();
bool Draining();

// Requests read (their header at least) and not yet answered, across all
// connections. Sessions say when one starts and when it is answered or its
// connection is gone.
void RequestStarted();
void RequestEnded();
size_t RequestsUnanswered();

}  // namespace riskd::rest
