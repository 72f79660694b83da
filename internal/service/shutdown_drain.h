// shutdown_drain: how long, after SIGTERM or SIGINT, riskd goes on serving
// while /readyz answers 503, before the shutdown proper (shutdown.h). A load
// balancer that polls /readyz, or a Kubernetes endpoint removal, then takes
// the instance out of rotation before its listeners close, and no caller
// meets a refused connection.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::service {

// The most shutdown_drain takes: the package's unit allows this, plus
// kShutdownLimit, before it kills riskd.
inline constexpr std::chrono::seconds kMaxShutdownDrain{60};

// A whole number of seconds from 0 to kMaxShutdownDrain; empty text is 0
// (no drain: the shutdown begins at once). Otherwise an error naming the
// key: "shutdown_drain 2.5: not a whole number of seconds from 0 to 60".
Result<std::chrono::seconds> ParseShutdownDrain(std::string_view text);

}  // namespace riskd::service
