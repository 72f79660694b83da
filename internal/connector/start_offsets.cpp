/*
 * Chooses the start offset by testing the position against the retained range, the first case that
 * fits winning. The later comparisons rely on the earlier returns: both values are known by then.
 */
#include "internal/connector/start_offsets.h"

namespace riskd::connector {

StartOffset PlanStart(std::optional<int64_t> position, std::optional<Watermarks> range) {
  using Reason = StartOffset::Reason;
  if (!range) return {.reason = Reason::kRangeNotKnown, .offset = position};
  const Watermarks& r = *range;
  const bool anything = r.high > r.low;
  if (!position) return {.reason = Reason::kNoPosition, .offset = r.low, .rebuild = anything};
  if (*position < r.low) {
    return {.reason = Reason::kBelowRetention,
            .offset = r.low,
            .unreadable = r.low - *position,
            .rebuild = anything};
  }
  // Strictly past: a position equal to `high` is caught up and is kept.
  if (*position > r.high) {
    return {.reason = Reason::kPastEnd, .offset = r.low, .rebuild = anything};
  }
  // From 100 with `high` at 10,150 the gap is 10,050, above 10,000: a rebuild.
  return {.reason = Reason::kPosition,
          .offset = *position,
          .rebuild = r.high - *position > kRebuildBehind};
}

}  // namespace riskd::connector
