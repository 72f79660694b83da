/*
 * Applies queued events to the store on one thread, in order, trying again while the store cannot
 * be used. Submit fills the queue; Run takes batches from it and passes them to Apply, which tries
 * a batch as one group and falls back to single events when one of them is refused. Finish and the
 * destructor close the queue with a nullopt, while Stop cuts short the wait before a retry.
 * stop_mutex_ guards the stopped_ and finished_ flags, and stop_changed_ announces both.
 */
#include "internal/database/writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/record_sink.h"
#include "internal/database/sqlite/sqlite_write_engine.h"
#include "internal/logs/logger.h"
#include "internal/metrics/service_metrics.h"
#include "internal/threads/ingest_priority.h"
#include "internal/threads/thread_name.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

// A wait as the retry record writes it: "50ms", "1.6s", "5s".
std::string WaitText(std::chrono::milliseconds wait) {
  const long long ms = wait.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const long long rest = ms % 1000; rest != 0) {
    char fraction[8];
    // The three padded digits keep the place value: 1600 ms leaves 600, ".600", and ends as
    // "1.6s", while 1050 ms gives "1.05s". The rest is not zero, so the trimming stops at a digit.
    std::snprintf(fraction, sizeof fraction, ".%03lld", rest);
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + "s";
}

}  // namespace

Writer::Writer(std::string path) : Writer(std::make_unique<SqliteWriteEngine>(std::move(path))) {}

Writer::Writer(std::unique_ptr<WriteEngine> engine)
    : engine_(std::move(engine)), queue_(kQueueCapacity, kQueueBytes, &structs::HeldBytes) {}

// Works with the SQLite engine only: for any other the cast throws std::bad_cast.
CachedConnection& Writer::connection() {
  return dynamic_cast<SqliteWriteEngine&>(*engine_).connection();
}

Writer::~Writer() {
  // Finish does not join the thread, so a started writer is joined here even after Finish returned
  // true.
  if (!thread_.joinable()) return;
  // Stopped first: a thread waiting for a store that never comes back would
  // never take the nullopt below.
  Stop();
  queue_.Put(std::nullopt);
  thread_.join();
}

void Writer::Start(WriterHooks hooks, std::function<void(WriteEngine&)> first) {
  thread_ = std::thread([this, hooks = std::move(hooks), first = std::move(first)] {
    NameThisThread("riskd:writer");
    LowerThisThreadForIngest();
    // Like every task of the service: a failure it does not handle ends the
    // process with status 2 rather than leaving events unapplied unnoticed.
    try {
      // Runs on the writer thread before any event is taken, so it may use the engine without a
      // lock.
      if (first) first(*engine_);
      Run(hooks);
      {
        std::lock_guard lock(stop_mutex_);
        // Set under the mutex, so that Finish cannot miss the change between testing the flag and
        // going to sleep.
        finished_ = true;
      }
      stop_changed_.notify_all();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\ntask store writer failed\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "unknown failure\ntask store writer failed\n");
    }
    // Skips exit handlers and static destructors, which would otherwise run while other threads
    // are still working.
    std::_Exit(2);
  });
}

// Must come before Finish: Run returns at the first nullopt, and an event queued behind it is
// never applied.
void Writer::Submit(structs::Message message) { queue_.Put(std::move(message)); }

// Does not end the thread by itself. From here on WaitToRetry returns false at once, so a batch
// whose attempt fails is left unapplied and Run goes on to the next.
void Writer::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopped_ = true;
  }
  stop_changed_.notify_all();
}

bool Writer::Finish(std::chrono::steady_clock::time_point deadline) {
  // The queue ends with nullopt: the thread applies what is before it, then
  // returns.
  queue_.Put(std::nullopt);
  std::unique_lock lock(stop_mutex_);
  // False means the deadline passed with the thread still at work; it is not interrupted.
  return stop_changed_.wait_until(lock, deadline, [this] { return finished_; });
}

void Writer::Run(const WriterHooks& hooks) {
  std::vector<std::optional<structs::Message>> taken;
  std::vector<structs::Message> batch;
  for (;;) {
    queue_.TakeUpTo(kMaxGroup, taken, kMaxGroupBytes);
    // Without this the previous batch would be applied a second time.
    batch.clear();
    bool stop = false;
    for (std::optional<structs::Message>& item : taken) {
      if (!item) {
        stop = true;
        break;
      }
      batch.push_back(std::move(*item));
    }
    // Events taken together with the closing nullopt stand before it and are still applied.
    if (!batch.empty()) {
      in_hand_.store(batch.size(), std::memory_order_relaxed);
      Apply(batch, hooks);
      in_hand_.store(0, std::memory_order_relaxed);
    }
    if (stop) return;
  }
}

void Writer::Apply(std::span<const structs::Message> events, const WriterHooks& hooks) {
  size_t done = 0;
  size_t reported = 0;
  // Hands over the events settled since the last report: with `done` 5 and `reported` 2, those at
  // 2, 3 and 4.
  const auto report = [&] {
    if (hooks.done && done > reported) hooks.done(events.subspan(reported, done - reported));
    reported = done;
  };
  // Only filled once events are given up: the batch's own vector belongs to
  // the caller.
  std::vector<structs::Message> kept;
  // Reports first, because GiveUpMoved replaces `events` with the unsettled rest and sets `done`
  // to 0; settled events could no longer be found after that.
  const auto give_up_moved = [&] {
    report();
    if (!GiveUpMoved(events, done, kept, hooks)) return false;
    reported = 0;
    return true;
  };
  metrics::StoreMetrics& counted = metrics::Service().store;
  counted.group_size.Observe(events.size());
  std::chrono::milliseconds wait = kFirstRetryWait;
  // Assignments may change during a wait, so they are checked again before every attempt. If
  // nothing is left, ApplyFrom succeeds on the empty span and the loop ends.
  for (;;) {
    (void)give_up_moved();
    const auto started = std::chrono::steady_clock::now();
    counted.attempt_started.store(started.time_since_epoch().count(), std::memory_order_relaxed);
    const Status failure = ApplyFrom(events, done);
    counted.attempt_started.store(0, std::memory_order_relaxed);
    if (failure.ok()) {
      counted.commit_duration.Observe(
          metrics::Nanoseconds(std::chrono::steady_clock::now() - started));
      counted.write_failing.store(false, std::memory_order_relaxed);
      break;
    }
    // The store's fence named partitions claimed elsewhere: the rest goes on
    // at once. A fence that gave nothing up is waited on like any failure,
    // so that it can never spin.
    if (failure.scope() == FailureScope::kMoved && give_up_moved()) continue;
    counted.write_retries.Add();
    counted.write_failing.store(true, std::memory_order_relaxed);
    // Events already settled are reported before the wait, not held back until the store recovers.
    report();
    LOG_MESSAGE(LogLevel::kWarning, "Unable to write to the store. Events held: ",
                static_cast<int64_t>(events.size() - done), ". Trying again in ", WaitText(wait),
                ". Error was: ", failure);
    if (!WaitToRetry(wait)) return;
    wait = std::min(wait * 2, kMaxRetryWait);
    engine_->PrepareRetry(failure);
  }
  report();
}

Status Writer::ApplyFrom(std::span<const structs::Message> events, size_t& done) {
  // A lone event skips the group. After a kItem failure the group has applied nothing, so the
  // single events start from the same `done`.
  if (events.size() - done > 1) {
    Status group = ApplyGroup(events.subspan(done));
    if (group.ok()) {
      done = events.size();
      return group;
    }
    if (group.scope() != FailureScope::kItem) return group;
  }
  // `done` belongs to the caller and keeps the progress: if the third of five events meets a
  // shared failure, the next attempt covers the last three, again as a group.
  for (; done < events.size(); ++done) {
    if (Status alone = ApplyAlone(events[done]); !alone.ok()) return alone;
  }
  return Status();
}

Status Writer::ApplyGroup(std::span<const structs::Message> events) {
  // Records wait here until the commit. On failure they are dropped unflushed, or a retry would
  // write them twice.
  RecordSink held(RecordSink::kHold);
  Status status = engine_->ApplyGroup(events, held);
  if (!status.ok()) return status;
  held.Flush();
  return Status();
}

Status Writer::ApplyAlone(const structs::Message& message) {
  RecordSink held(RecordSink::kHold);
  Status status = engine_->ApplyAlone(message, held);
  // A refused event is final: its failure is counted, its records are written and Ok is returned,
  // so that the loop moves past it.
  if (!status.ok() && status.scope() != FailureScope::kItem) return status;
  if (!status.ok()) metrics::Service().store.failed_write.Add();
  held.Flush();
  return Status();
}

bool Writer::GiveUpMoved(std::span<const structs::Message>& events, size_t& done,
                         std::vector<structs::Message>& kept, const WriterHooks& hooks) const {
  const auto held = [&](const structs::Message& message) {
    return (!hooks.still_assigned || hooks.still_assigned(message)) && engine_->Holds(message);
  };
  const std::span<const structs::Message> pending = events.subspan(done);
  // Also true for an empty rest, so with nothing pending this reports that nothing was given up.
  if (std::all_of(pending.begin(), pending.end(), held)) return false;
  std::vector<structs::Message> still_held;
  std::vector<structs::Message> given_up;
  for (const structs::Message& message : pending) {
    (held(message) ? still_held : given_up).push_back(message);
  }
  LOG_MESSAGE(LogLevel::kWarning,
              "Events given up because their partition moved to another consumer, which reads "
              "them again: ",
              static_cast<int64_t>(given_up.size()), ".");
  if (hooks.given_up) hooks.given_up(given_up);
  // `events` may point into the old contents of `kept`, so it is pointed at the new ones right
  // after the move and `done` starts over.
  kept = std::move(still_held);
  events = kept;
  done = 0;
  return true;
}

bool Writer::WaitToRetry(std::chrono::milliseconds wait) {
  std::unique_lock lock(stop_mutex_);
  // True once the wait has run its full time. The flag is tested before sleeping, so an earlier
  // Stop is noticed too.
  return !stop_changed_.wait_for(lock, wait, [this] { return stopped_; });
}

}  // namespace riskd::database
