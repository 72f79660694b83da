// CatchUpReport: while the consumer is far behind (a start-up replay, a
// stall), one info record every kInterval saying how far behind it is, on
// how many partitions, how fast events are being applied and when, at that
// rate, it will be caught up; silent while the lag is within the readiness
// bound or not known.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/ops/readiness.h"

namespace riskd::ops {

class CatchUpReport {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  // The record's text for this moment, or nullopt when none is due.
  // `applied`: events whose outcome is final so far (a running total).
  // REQUIRES: called from one thread, with `now` never going back.
  std::optional<std::string> Next(const Readiness& readiness, uint64_t applied,
                                  std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_at_;
  uint64_t last_applied_ = 0;
};

// "Catching up: 183000 events behind on 4 partitions, applying 21000
// events/s, about 9s to go." ("no events applied in the last 10s" at a
// standstill).
std::string CatchUpText(int64_t behind, size_t partitions, double per_second,
                        std::chrono::seconds measured_over);

}  // namespace riskd::ops
