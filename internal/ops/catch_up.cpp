/*
 * Turns readiness samples and a running total into an occasional progress line. The first sample
 * behind sets a baseline, and each line issued moves it forward.
 */
#include "internal/ops/catch_up.h"

#include <cmath>

namespace riskd::ops {

std::optional<std::string> CatchUpReport::Next(const Readiness& readiness, uint64_t applied,
                                               std::chrono::steady_clock::time_point now) {
  const bool behind = readiness.lag && !readiness.caught_up();
  if (!behind) {
    // The rate of the next stretch behind is measured from its own start.
    last_at_.reset();
    return std::nullopt;
  }
  if (!last_at_) {
    last_at_ = now;
    last_applied_ = applied;
    return std::nullopt;
  }
  if (now - *last_at_ < kInterval) return std::nullopt;
  // Whole seconds, cut down, for the text only; the rate below divides by the exact time.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_at_);
  const double seconds = std::chrono::duration<double>(now - *last_at_).count();
  // The subtraction is unsigned, so `applied` must not fall below the total of an earlier call.
  const double rate = static_cast<double>(applied - last_applied_) / seconds;
  last_at_ = now;
  last_applied_ = applied;
  return CatchUpText(*readiness.lag, readiness.partitions, rate, elapsed);
}

std::string CatchUpText(int64_t behind, size_t partitions, double per_second,
                        std::chrono::seconds measured_over) {
  std::string text = "Catching up: " + std::to_string(behind) + " events behind on " +
                     std::to_string(partitions) + (partitions == 1 ? " partition" : " partitions");
  const auto rate = static_cast<int64_t>(std::llround(per_second));
  // Leaving here on a rounded zero also keeps the division below away from a zero rate.
  if (rate <= 0) {
    return text + ", no events applied in the last " + std::to_string(measured_over.count()) +
           "s.";
  }
  // Rounded up: 2000 behind at 300 events/s is 6.67, told as 7s.
  const auto to_go = static_cast<int64_t>(std::ceil(static_cast<double>(behind) / per_second));
  return text + ", applying " + std::to_string(rate) + " events/s, about " +
         std::to_string(to_go) + "s to go.";
}

}  // namespace riskd::ops
