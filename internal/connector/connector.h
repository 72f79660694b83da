// The risk event consumer: reads ENTITY_RISK_LEVEL over TLS and puts each
// decoded event on the intake queue.
#pragma once

#include "internal/queue/bounded_queue.h"
#include "internal/structs/message.h"

namespace riskd::connector {

using IntakeQueue = BoundedQueue<structs::Message>;

// The consumer task's body: creates the consumer (a failure ends the process
// with its text on standard error and status 2), subscribes, reads forever.
[[noreturn]] void Read(IntakeQueue& queue);

// Marks an event's outcome final so its offset may be committed. Safe from
// any thread; called by the store writer in the order events were handed on.
void EventDone(const structs::Message& message);

}  // namespace riskd::connector
