// The risk event consumer: reads ENTITY_RISK_LEVEL over TLS and puts each
// decoded event on the intake queue.
#pragma once

#include <span>

#include "internal/queue/bounded_queue.h"
#include "internal/structs/message.h"

namespace riskd::connector {

using IntakeQueue = BoundedQueue<structs::Message>;

// The consumer task's body: creates the consumer (a failure ends the process
// with its text on standard error and status 2), subscribes, reads forever.
[[noreturn]] void Read(IntakeQueue& queue);

// Marks the outcomes of a batch of events final so their offsets may be
// committed, storing at most one offset per partition for the batch. Safe
// from any thread; called by the store writer in the order events were
// handed on.
void EventsDone(std::span<const structs::Message> messages);

}  // namespace riskd::connector
