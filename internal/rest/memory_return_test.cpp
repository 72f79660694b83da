#include "internal/rest/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace riskd::rest {
namespace {

using std::chrono::seconds;

// A series of (seconds since the start, open connections) checks, and how
// many trims it makes.
struct Series {
  const char* name;
  std::vector<std::pair<int, int64_t>> checks;
  int trims;
};

TEST(MemoryReturn, TrimsOnlyAfterALargeFallAndNotTooOften) {
  const Series series[] = {
      {"a burst that closes", {{0, 0}, {1, 2000}, {2, 2000}, {3, 10}, {4, 10}}, 1},
      {"a burst that shrinks by less than half", {{0, 2000}, {1, 1100}, {2, 1001}}, 0},
      {"a fall one short of the least that counts", {{0, 255}, {1, 0}}, 0},
      {"the least that counts", {{0, 256}, {1, 0}}, 1},
      {"steady load", {{0, 5000}, {1, 5000}, {2, 4990}, {3, 5010}}, 0},
      // The second burst closes within the interval: its trim waits for it.
      {"two bursts in quick succession",
       {{0, 2000}, {1, 0}, {2, 2000}, {3, 0}, {5, 0}, {6, 0}, {7, 0}},
       2},
      // Each trim starts the peak anew from what is open then.
      {"a crowd that goes in steps", {{0, 4000}, {1, 2000}, {7, 1500}, {13, 1000}, {19, 0}}, 3},
  };
  for (const Series& s : series) {
    int trims = 0;
    MemoryReturn memory([&trims] { ++trims; });
    const MemoryReturn::Clock::time_point start;
    for (const auto& [at, open] : s.checks) memory.Check(open, start + seconds(at));
    EXPECT_EQ(trims, s.trims) << s.name;
  }
}

}  // namespace
}  // namespace riskd::rest
