// The service's signals: SIGHUP reopens events.log (the logrotate
// convention); SIGTERM or SIGINT shuts the service down in order, within
// kShutdownLimit after the drain:
//   0. /readyz answers 503 and every HTTP answer closes its connection; for
//      the drain (shutdown_drain.h, none by default) both listeners go on
//      serving and the consumer reading, so that load balancers take the
//      instance out of rotation before anything closes;
//   1. the consumer stops reading (the record it holds is still handed on),
//      and the store's long statements are cancelled (the migration of a
//      big table, rolled back: database::InterruptLongStatements);
//   2. the pump hands the last events to the store writer, which applies
//      everything queued and reports the outcomes, so their offsets are
//      stored;
//   3. the stored offsets are committed, and the consumer leaves the group,
//      so its partitions move to the other members at once instead of
//      after the session time-out;
//   4. the HTTP server stops accepting and answers the requests it has
//      read;
//   5. the process exits with status 0, or 1 when a step could not be
//      finished in time (its events are then read again at the next start:
//      nothing is lost). Past the limit a watchdog ends the process with
//      status 1 whatever is still running.
// An info record marks the start (and the drain's end) and the end of the
// shutdown.
#pragma once

#include <chrono>
#include <functional>

namespace riskd::service {

inline constexpr std::chrono::seconds kShutdownLimit{10};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread started after it, and starts the one thread that takes them. On
// SIGHUP, after events.log is reopened, `reload` runs on that thread (the
// listeners' TLS files read again). A shutdown drains for `drain` first.
// REQUIRES: logs::InitLogs has returned; called once, on the main thread,
// before the service's other threads start.
void HandleSignals(std::function<void()> reload,
                   std::chrono::seconds drain = std::chrono::seconds(0));

// Steps 2 to 5, once the pump has taken the intake's last item.
[[noreturn]] void FinishShutdown();

}  // namespace riskd::service
