// The risk event consumer: reads ENTITY_RISK_LEVEL over TLS and puts each
// decoded event on the intake queue.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "internal/queue/bounded_queue.h"
#include "internal/status/status.h"
#include "internal/structs/message.h"
#include "internal/structs/store_positions.h"

namespace riskd::connector {

// Decoded events in the order read; nullopt, put last, says that reading
// has stopped and nothing follows.
using IntakeQueue = BoundedQueue<std::optional<structs::Message>>;

// The consumer task's body: creates the consumer (a failure ends the process
// with its text on standard error and status 2), subscribes, and reads
// until StopReading; then puts nullopt on the queue and returns. Each
// assigned partition is read from `positions`' place for it
// (start_positions.h), never from the group's committed offset.
void Read(IntakeQueue& queue, structs::PositionStore& positions);

// Asks Read to stop: it hands on the record it holds, if any, and reads no
// more. Any thread, also before Read has started (it then reads nothing).
void StopReading();

// Once Read has returned and the outcomes of the events it handed on are
// final: commits the stored offsets, then leaves the consumer group so its
// partitions move to the other members at once. Each step gives up at
// `deadline`; the first failure is returned (the events after the last
// commit are then read again by the partitions' next owner).
Status CommitAndLeave(std::chrono::steady_clock::time_point deadline);

// Marks the outcomes of a batch of events final so their offsets may be
// committed, storing at most one offset per partition for the batch. Safe
// from any thread; called by the store writer in the order events were
// handed on.
void EventsDone(std::span<const structs::Message> messages);

// Takes events out of flight without finishing them: the store writer gave
// them up because their partition moved to another consumer, which reads
// them again from the last commit. Safe from any thread.
void EventsGivenUp(std::span<const structs::Message> messages);

// False for an event read under an assignment given up since in a
// rebalance; true for one of the current assignment, and for an event not
// read from Kafka. Safe from any thread; no lock.
bool StillAssigned(const structs::Message& message);

}  // namespace riskd::connector
