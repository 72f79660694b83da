/*
 * Runs PlanStart over a table of positions and ranges, covering each reason it can give. No broker
 * or store is needed, as the function works on its arguments alone.
 */
#include "internal/connector/start_offsets.h"

#include <gtest/gtest.h>

namespace riskd::connector {
namespace {

using Reason = StartOffset::Reason;

TEST(PlanStartTest, EachPlaceOfThePositionAgainstTheRetainedRange) {
  struct Case {
    const char* name;
    std::optional<int64_t> position;
    std::optional<Watermarks> range;
    Reason reason;
    std::optional<int64_t> offset;
    int64_t unreadable;
    bool rebuild;
  };
  // Edges come in pairs: a gap of exactly kRebuildBehind is no rebuild and one more is; a position
  // equal to `low` or `high` is kept. Position 3 against 10 to 20 starts at 10, leaves 10 - 3 = 7
  // unreadable, and is a rebuild despite the short range, because the position itself was lost.
  const Case cases[] = {
      {"at its position", 40, Watermarks{0, 50}, Reason::kPosition, 40, 0, false},
      {"caught up", 50, Watermarks{0, 50}, Reason::kPosition, 50, 0, false},
      {"far behind", 100, Watermarks{0, 100 + kRebuildBehind + 1}, Reason::kPosition, 100, 0,
       true},
      {"just within the bound", 100, Watermarks{0, 100 + kRebuildBehind}, Reason::kPosition, 100,
       0, false},
      {"no position", std::nullopt, Watermarks{7, 90}, Reason::kNoPosition, 7, 0, true},
      {"no position, empty partition", std::nullopt, Watermarks{7, 7}, Reason::kNoPosition, 7, 0,
       false},
      {"deleted before applied", 3, Watermarks{10, 20}, Reason::kBelowRetention, 10, 7, true},
      {"at the retained start", 10, Watermarks{10, 20}, Reason::kPosition, 10, 0, false},
      {"past the end", 500, Watermarks{0, 20}, Reason::kPastEnd, 0, 0, true},
      {"past the end of an empty topic", 500, Watermarks{0, 0}, Reason::kPastEnd, 0, 0, false},
      {"range not known", 42, std::nullopt, Reason::kRangeNotKnown, 42, 0, false},
      {"nothing known", std::nullopt, std::nullopt, Reason::kRangeNotKnown, std::nullopt, 0,
       false},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure; the checks do not stop at the first mismatch, so one run
    // shows every wrong field.
    SCOPED_TRACE(c.name);
    const StartOffset start = PlanStart(c.position, c.range);
    EXPECT_EQ(start.reason, c.reason);
    EXPECT_EQ(start.offset, c.offset);
    EXPECT_EQ(start.unreadable, c.unreadable);
    EXPECT_EQ(start.rebuild, c.rebuild);
  }
}

}  // namespace
}  // namespace riskd::connector
