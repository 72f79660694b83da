// The HTTP server on port 8080 and its router.
#pragma once

namespace riskd::rest {

// Serves for the life of the process. When serving ends (the port cannot be
// bound, or accepting fails for good) it logs the error at fatal level and
// the process exits with status 1.
[[noreturn]] void Start();

}  // namespace riskd::rest
