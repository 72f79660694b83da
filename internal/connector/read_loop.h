// The consumer thread's read loop: each record read is decoded and put on
// the intake queue; read and decode failures are logged and reading goes on.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/connector/connector.h"
#include "internal/connector/consumer.h"
#include "internal/connector/offset_tracker.h"

namespace riskd::connector {

// Handles `turns` reads (a record or a read error each), then returns; the
// service passes UINT64_MAX, which ends only when `stop` (if given) is set:
// it is looked at before each read, and after a read that failed (the
// consumer was woken to stop). Every record read is begun in `tracker`; one
// that does not decode is finished at once, one that does is finished by
// whoever takes its outcome (EventsDone). Waits while the queue is full.
void readMessages(Consumer& consumer, OffsetTracker& tracker, IntakeQueue& queue,
                  uint64_t turns = UINT64_MAX, const std::atomic<bool>* stop = nullptr);

}  // namespace riskd::connector
