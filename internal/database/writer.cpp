#include "internal/database/writer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "internal/database/record_sink.h"

namespace riskd::database {

Writer::Writer(std::string path)
    : connection_(std::move(path)), events_(connection_), queue_(kQueueCapacity) {}

Writer::~Writer() {
  if (!thread_.joinable()) return;
  queue_.Put(std::nullopt);
  thread_.join();
}

void Writer::Start(OutcomeCallback on_outcome) {
  thread_ = std::thread([this, on_outcome = std::move(on_outcome)] {
    // Like every task of the service: a failure it does not handle ends the
    // process with status 2 rather than leaving events unapplied unnoticed.
    try {
      Run(on_outcome);
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\ntask store writer failed\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "unknown failure\ntask store writer failed\n");
    }
    std::_Exit(2);
  });
}

void Writer::Submit(structs::Message message) { queue_.Put(std::move(message)); }

void Writer::Run(const OutcomeCallback& on_outcome) {
  std::vector<std::optional<structs::Message>> taken;
  std::vector<structs::Message> batch;
  for (;;) {
    queue_.TakeUpTo(kMaxGroup, taken);
    batch.clear();
    bool stop = false;
    for (std::optional<structs::Message>& item : taken) {
      if (!item) {
        stop = true;
        break;
      }
      batch.push_back(std::move(*item));
    }
    if (!batch.empty()) Apply(batch, on_outcome);
    if (stop) return;
  }
}

void Writer::Apply(std::span<const structs::Message> events, const OutcomeCallback& on_outcome) {
  if (events.size() == 1) {
    events_.ApplyAlone(events[0]);
  } else if (!ApplyGroup(events)) {
    for (const structs::Message& message : events) events_.ApplyAlone(message);
  }
  if (on_outcome) on_outcome(events);
}

bool Writer::ApplyGroup(std::span<const structs::Message> events) {
  RecordSink held(RecordSink::kHold);
  if (!events_.BeginGroup().ok()) return false;
  for (const structs::Message& message : events) {
    if (!events_.ApplyInGroup(message, held)) {
      events_.Rollback();
      return false;
    }
  }
  if (!events_.CommitGroup().ok()) {
    events_.Rollback();
    return false;
  }
  held.Flush();
  return true;
}

}  // namespace riskd::database
