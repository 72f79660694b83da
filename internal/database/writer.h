// Writer: the store writer thread, the one place the table is changed.
//
// Events are applied in the order submitted, so the events of one user take
// effect in the order received, and two first events of one user never both
// insert. What is queued when the thread looks (up to kMaxGroup events) is
// applied as one group transaction, an event alone as a transaction of its
// own (event_writer.h). Every event's log records and outcome are those it
// would have had alone: when any event of a group fails, or the group cannot
// be committed (or SQLite ended its transaction), the group is rolled back,
// its held records dropped, and each event is applied again alone, so one
// failing event costs the others nothing but time.
// Once the outcomes of a batch are final they are reported to the outcome
// callback in one call, on the writer thread, in submission order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "internal/database/cached_connection.h"
#include "internal/database/database.h"
#include "internal/database/event_writer.h"
#include "internal/queue/bounded_queue.h"
#include "internal/structs/message.h"

namespace riskd::database {

class Writer {
 public:
  // Room for a few thousand events: enough to keep groups full under load,
  // small enough that memory stays flat when the writer falls behind.
  static constexpr size_t kQueueCapacity = 8192;
  // Bounds the work (and held log records) of one transaction.
  static constexpr size_t kMaxGroup = 4096;

  explicit Writer(std::string path);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Applies what was submitted before, then stops the thread.
  ~Writer();

  // The writer's connection, for the schema step at start-up.
  // REQUIRES: Start has not been called (the thread owns it after).
  CachedConnection& connection() { return connection_; }

  // Starts the writer thread. REQUIRES: called once.
  void Start(OutcomeCallback on_outcome);

  // Queues one event; waits while the queue is full. Any thread.
  void Submit(structs::Message message);

  // Applies `events` (one alone, several as a group) and then reports them
  // all to `on_outcome` in one call. What the thread does with every batch; tests
  // call it directly, on a writer that was not started.
  void Apply(std::span<const structs::Message> events, const OutcomeCallback& on_outcome);

 private:
  void Run(const OutcomeCallback& on_outcome);
  // False when the group could not be committed as one (rolled back, no
  // records written).
  bool ApplyGroup(std::span<const structs::Message> events);

  CachedConnection connection_;
  EventWriter events_;
  // nullopt asks the thread to stop (destructor only).
  BoundedQueue<std::optional<structs::Message>> queue_;
  std::thread thread_;
};

}  // namespace riskd::database
