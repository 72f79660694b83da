#include "internal/threads/ingest_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace riskd {
namespace {

TEST(IngestPriority, IngestNiceSitsAboveTheCurrentOneWithinTheKernelsRange) {
  struct Case {
    int current;
    int expected;
  };
  const Case cases[] = {
      {0, kIngestNiceSteps},
      {-5, -5 + kIngestNiceSteps},  // a riskd started with a higher priority
      {19 - kIngestNiceSteps, 19},
      {19 - kIngestNiceSteps + 1, 19},
      {19, 19},
  };
  for (const Case& c : cases) EXPECT_EQ(IngestNice(c.current), c.expected) << c.current;
}

// Only the thread that asks, and the threads it starts afterwards (as
// librdkafka's are), take the lower weight: the thread that started it,
// standing for the HTTP side, keeps its own.
TEST(IngestPriority, LowersTheCallingThreadAndWhatItStartsOnly) {
  const int before = ThisThreadNice();
  int lowered = 0;
  int inherited = 0;
  std::thread ingest([&] {
    LowerThisThreadForIngest();
    lowered = ThisThreadNice();
    std::thread child([&] { inherited = ThisThreadNice(); });
    child.join();
  });
  ingest.join();
  EXPECT_EQ(lowered, IngestNice(before));
  if (before < 19) EXPECT_GT(lowered, before);
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(ThisThreadNice(), before);
}

}  // namespace
}  // namespace riskd
