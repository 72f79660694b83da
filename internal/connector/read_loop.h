// The consumer thread's read loop: each record read is decoded and put on
// the intake queue; read and decode failures are logged and reading goes on.
#pragma once

#include <cstdint>

#include "internal/connector/connector.h"
#include "internal/connector/consumer.h"
#include "internal/connector/offset_tracker.h"

namespace riskd::connector {

// Handles `turns` reads (a record or a read error each), then returns; the
// service passes UINT64_MAX, which does not end. Every record read is begun
// in `tracker`; one that does not decode is finished at once, one that does
// is finished by whoever takes its outcome (EventsDone).
// Waits while the queue is full.
void readMessages(Consumer& consumer, OffsetTracker& tracker, IntakeQueue& queue,
                  uint64_t turns = UINT64_MAX);

}  // namespace riskd::connector
