// Where reading of a newly assigned partition starts, from the store's
// position and the partition's retained range: the decision alone, with
// nothing read or written, so every case can be told apart in a test.
#pragma once

#include <cstdint>
#include <optional>

namespace riskd::connector {

// A partition's retained range as the broker says it: the first offset it
// still holds and the offset the next record will get.
struct Watermarks {
  int64_t low = 0;
  int64_t high = 0;
};

// A position this far behind the partition's end (or none at all, with
// anything to read) is a rebuild: logged at its start and end, counted on
// /metrics.
inline constexpr int64_t kRebuildBehind = 10'000;

struct StartOffset {
  enum class Reason {
    kPosition,         // the store's position
    kNoPosition,       // none: from the earliest retained offset
    kBelowRetention,   // the topic no longer holds the position: from the earliest
    kPastEnd,          // the position is past the partition's end: from the earliest
    kRangeNotKnown,    // the broker did not say: the position, or the earliest
  };
  Reason reason = Reason::kPosition;
  // The offset to start at; nullopt: the earliest retained offset, whatever
  // it is by the time the fetch starts.
  std::optional<int64_t> offset;
  // Offsets the position needs that the topic no longer holds (kBelowRetention).
  int64_t unreadable = 0;
  // Far behind the end, or from the beginning with something to read.
  bool rebuild = false;
};

// `position`: the store's next offset to read, nullopt when it has none.
// `range`: nullopt when the broker could not be asked.
StartOffset PlanStart(std::optional<int64_t> position, std::optional<Watermarks> range);

}  // namespace riskd::connector
