// The HTTP server of /risk/score/{user_id} (http_address, port 8080 by
// default) and its router.
#pragma once

#include <chrono>

namespace riskd::rest {

// Serves until Stop. When serving ends otherwise (the port cannot be bound,
// or accepting fails for good) it logs the error at fatal level and the
// process exits with status 1.
void Start();

// Stops accepting, answers the requests already read (their connections
// close after the answer) and returns once none is left unanswered, or at
// `deadline` (false). Start, if it runs, then never returns: the caller
// ends the process. Any thread, also before Start.
bool Stop(std::chrono::steady_clock::time_point deadline);

}  // namespace riskd::rest
