// Readiness: whether this instance should be given queries, and if not,
// what is missing. Ready once the store is usable, the consumer holds an
// assignment, and the events not yet applied in the partitions it holds
// are at most a bound: an instance still replaying a backlog answers with
// old risk levels. Never ready once a shutdown has begun: a load balancer
// then moves queries elsewhere while the instance still drains, rather
// than when its listener is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/metrics/consumer_progress.h"

namespace riskd::ops {

// The default of ready_max_lag.
inline constexpr int64_t kDefaultReadyMaxLag = 1000;

struct Readiness {
  bool store_usable = false;
  size_t partitions = 0;        // held
  std::optional<int64_t> lag;   // events not yet applied; nullopt: not known yet
  int64_t max_lag = kDefaultReadyMaxLag;
  bool shutting_down = false;
  std::string missing_topic;  // the topic read, when the broker lacks it

  bool caught_up() const { return lag && *lag <= max_lag; }
  bool ready() const {
    return !shutting_down && missing_topic.empty() && store_usable && partitions > 0 &&
           caught_up();
  }

  // /readyz's body: {"ready":true,"lag":0} or, when not ready, which of
  // "shutdown", "topic", "store", "assignment" and "lag" is missing, e.g.
  // {"ready":false,"missing":["lag"],"lag":183000,"max_lag":1000}
  // ("lag":null while it is not known). A missing topic is named:
  // {"ready":false,"missing":["topic","assignment","lag"],
  //  "topic":"ENTITY_RISK_LEVEL","lag":null,"max_lag":1000}.
  std::string Json() const;
};

Readiness JudgeReadiness(bool store_usable, const metrics::ConsumerProgress::Snapshot& consumer,
                         int64_t max_lag, bool shutting_down);

}  // namespace riskd::ops
