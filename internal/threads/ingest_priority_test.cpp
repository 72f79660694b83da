/*
 * Checks the niceness arithmetic, the parsing of the key and what lowering does to real threads.
 * The tests that lower a thread start one for it, so the test's own thread can show that it was
 * left alone, and that thread starts a child to show what is inherited. The configured priority is
 * shared by the whole process, so the test that changes it must put kLow back.
 */
#include "internal/threads/ingest_priority.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>

namespace riskd {
namespace {

TEST(IngestPriority, IngestNiceSitsAboveTheCurrentOneWithinTheKernelsRange) {
  struct Case {
    int current;
    int expected;
  };
  // With five steps, 14 lands on 19 exactly, while 15 would reach 20 and is held at 19.
  const Case cases[] = {
      {0, kIngestNiceSteps},       {-5, -5 + kIngestNiceSteps},  // a riskd started with a higher
                                                                 // priority
      {19 - kIngestNiceSteps, 19}, {19 - kIngestNiceSteps + 1, 19}, {19, 19},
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
  // Joining comes before the checks because the threads write plain ints.
  ingest.join();
  EXPECT_EQ(lowered, IngestNice(before));
  // At 19 there is no weaker niceness to take, so a strict comparison would fail.
  if (before < 19) {
    EXPECT_GT(lowered, before);
  }
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(ThisThreadNice(), before);
}

TEST(IngestPriority, ParsesTheKeysValues) {
  struct Case {
    const char* text;
    bool ok;
    IngestPriority expected;
  };
  // Case is ignored but spaces are not trimmed, so "idle " is refused. Refused rows never compare
  // their expected priority.
  const Case cases[] = {
      {"", true, IngestPriority::kLow},  // absent: as before the key existed
      {"low", true, IngestPriority::kLow},    {"idle", true, IngestPriority::kIdle},
      {"IDLE", true, IngestPriority::kIdle},  {"batch", false, IngestPriority::kLow},
      {"idle ", false, IngestPriority::kLow},
  };
  for (const Case& c : cases) {
    const Result<IngestPriority> parsed = ParseIngestPriority(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed.value(), c.expected) << c.text;
    } else {
      EXPECT_EQ(parsed.status().text(),
                "ingest_priority " + std::string(c.text) +
                    ": not a priority riskd uses (low, the default, or idle)");
    }
  }
}

TEST(IngestPriority, IdleTakesSchedIdleForTheCallingThreadAndWhatItStartsOnly) {
  SetIngestPriority(IngestPriority::kIdle);
  // -1 is no scheduling policy, whereas 0 is SCHED_OTHER.
  int lowered = -1;
  int inherited = -1;
  std::thread ingest([&] {
    LowerThisThreadForIngest();
    lowered = ::sched_getscheduler(0);
    std::thread child([&] { inherited = ::sched_getscheduler(0); });
    child.join();
  });
  ingest.join();
  SetIngestPriority(IngestPriority::kLow);
  EXPECT_EQ(lowered, SCHED_IDLE);
  EXPECT_EQ(inherited, SCHED_IDLE);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace riskd
