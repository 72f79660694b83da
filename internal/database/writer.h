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
//
// The store itself is an engine behind the seam of store_engine.h: SQLite
// unless another engine is given. Failures come in two scopes. An event
// whose own values are refused (kItem) is logged and dropped, and the events
// behind it go on. When the store itself cannot be used (kShared: for
// SQLite, locked past the busy timeout, I/O error, disk full, cannot open,
// read-only, not a database, a table without our columns, no memory or
// descriptors left), nothing is dropped: the events not yet applied are
// kept, their records of the failed attempt dropped, one warning record
// names the failure, and after a wait (kFirstRetryWait doubling up to
// kMaxRetryWait) they are applied again on a fresh connection, for as long
// as it takes. Meanwhile the queue fills and holds back whoever submits.
// When the failure shows the table missing (the file appeared after
// start-up), the engine makes it again first.
//
// Once the outcomes of events are final they are reported to the hooks'
// `done`, on the writer thread, in submission order: a batch in one call,
// or, when the store fails part way through it, the events applied before the
// failure first and the rest once they are applied. An event kept for a
// retry is never reported, so its offset is never stored.
//
// Before each attempt, and when the store's fence says another instance has
// claimed a partition (kMoved), events whose partition this process no
// longer holds (WriterHooks::still_assigned, WriteEngine::Holds) are given
// up: reported to `given_up`, never applied, with one warning record. After
// a rebalance their partition's new owner reads them again from the last
// commit; applying them here as well could write an older level over the
// newer one that owner has written since.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/sqlite/cached_connection.h"
#include "internal/database/database.h"
#include "internal/database/store_engine.h"
#include "internal/queue/bounded_queue.h"
#include "internal/structs/message.h"

namespace riskd::database {

class Writer {
 public:
  // Room for a few thousand events: enough to keep groups full under load,
  // small enough that memory stays flat when the writer falls behind. The
  // bytes bound it for events of any size (a timestamp may take most of a
  // megabyte); events of a few hundred bytes never reach it.
  static constexpr size_t kQueueCapacity = 8192;
  static constexpr size_t kQueueBytes = size_t{40} << 20;
  // Bounds the work, the held log records and the engine's copies of one
  // transaction (a group is held whole while the store fails).
  static constexpr size_t kMaxGroup = 4096;
  static constexpr size_t kMaxGroupBytes = size_t{16} << 20;
  // The waits between attempts while the store cannot be used: short at
  // first, so a brief fault costs little, and capped, so the store is found
  // again soon after it is mended.
  static constexpr std::chrono::milliseconds kFirstRetryWait{50};
  static constexpr std::chrono::milliseconds kMaxRetryWait{5000};

  // The SQLite store at `path`.
  explicit Writer(std::string path);
  // The store behind `engine`.
  explicit Writer(std::unique_ptr<WriteEngine> engine);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Applies what was submitted before, then stops the thread. Events the
  // store cannot take then are tried once and given up unreported, rather
  // than waiting for the store for ever.
  ~Writer();

  // The engine, for the schema step at start-up.
  // REQUIRES: Start has not been called (the thread owns it after).
  WriteEngine& engine() { return *engine_; }
  // The SQLite engine's connection, for tests that watch it.
  // REQUIRES: made with a path; Start has not been called.
  CachedConnection& connection();

  // Starts the writer thread; `first`, when given, runs on it before any
  // event (a store across the network makes its table there, so start-up
  // never waits for a server that does not answer). REQUIRES: called once.
  void Start(WriterHooks hooks, std::function<void(WriteEngine&)> first = {});

  // Queues one event; waits while the queue is full (an event heavier than
  // kQueueBytes waits for an empty queue). Any thread.
  void Submit(structs::Message message);

  // Events queued and not yet taken by the thread. Any thread.
  size_t QueueDepth() const { return queue_.size(); }

  // Events submitted whose outcome is not final yet: the queue and the
  // group the thread is applying. While the store fails, the group is where
  // events wait (often with the queue empty). Any thread.
  size_t HeldEvents() const { return queue_.size() + in_hand_.load(std::memory_order_relaxed); }

  // Applies `events` (one alone, several as a group), trying again while the
  // store cannot be used, and reports them to `hooks.done` once their
  // outcomes are final. What the thread does with every batch; tests call it
  // directly, on a writer that was not started.
  void Apply(std::span<const structs::Message> events, const WriterHooks& hooks);

  // Makes a retrying Apply give up after its current attempt, and every
  // later one after its first. Any thread.
  void Stop();

  // Applies everything submitted before (retrying as ever while the store
  // cannot be used), reports the outcomes, and ends the thread. True once it
  // has; false when `deadline` came first (the thread goes on). Nothing may
  // be submitted after. REQUIRES: Start was called. Any one thread.
  bool Finish(std::chrono::steady_clock::time_point deadline);

 private:
  void Run(const WriterHooks& hooks);
  // When some of events[done...] are no longer held, reports them to
  // `hooks.given_up`, moves the ones still held into `kept` and points
  // `events` at it (done = 0). False when every event is still held.
  bool GiveUpMoved(std::span<const structs::Message>& events, size_t& done,
                   std::vector<structs::Message>& kept, const WriterHooks& hooks) const;
  // Applies events[done...], advancing `done` past each event whose outcome
  // is final. Returns the kShared failure that stopped it, or ok.
  Status ApplyFrom(std::span<const structs::Message> events, size_t& done);
  // Ok when the group was committed (records written). Otherwise rolled
  // back, no records written, and the failure returned.
  Status ApplyGroup(std::span<const structs::Message> events);
  // Ok when the event's outcome is final (applied, or refused and dropped),
  // with its records written; the kShared failure otherwise, no records.
  Status ApplyAlone(const structs::Message& message);
  // Waits `wait`, or less when stopped. False when stopped.
  bool WaitToRetry(std::chrono::milliseconds wait);

  const std::unique_ptr<WriteEngine> engine_;
  // nullopt asks the thread to stop (destructor only).
  BoundedQueue<std::optional<structs::Message>> queue_;
  // The size of the batch the thread is applying; 0 between batches.
  std::atomic<size_t> in_hand_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopped_ = false;  // guarded by stop_mutex_
  bool finished_ = false;  // guarded by stop_mutex_: the thread has applied its last event
  std::thread thread_;
};

}  // namespace riskd::database
