#include "internal/connector/topic_watch.h"

#include <gtest/gtest.h>

namespace riskd::connector {
namespace {

using Change = TopicWatch::Change;
using std::chrono::seconds;

// Missing at start: a warning at once and then once a minute, however often
// the broker is asked; an unanswered question changes nothing; once the
// topic is there, one "appeared" and no more questions.
TEST(TopicWatch, WarnsOnceAMinuteWhileMissingAndStopsAskingOnceSeen) {
  TopicWatch watch;
  const TopicWatch::Clock::time_point t0{};
  ASSERT_TRUE(watch.Due(t0));
  EXPECT_EQ(watch.Answer(false, t0), Change::kWarnMissing);
  EXPECT_TRUE(watch.missing());
  EXPECT_FALSE(watch.Due(t0 + seconds(9)));
  ASSERT_TRUE(watch.Due(t0 + seconds(10)));
  for (int s = 10; s < 60; s += 10) EXPECT_EQ(watch.Answer(false, t0 + seconds(s)), Change::kNone);
  EXPECT_EQ(watch.Answer(std::nullopt, t0 + seconds(60)), Change::kNone);
  EXPECT_TRUE(watch.missing());
  EXPECT_EQ(watch.Answer(false, t0 + seconds(70)), Change::kWarnMissing);
  EXPECT_EQ(watch.Answer(true, t0 + seconds(80)), Change::kAppeared);
  EXPECT_FALSE(watch.missing());
  EXPECT_FALSE(watch.Due(t0 + seconds(1000)));
}

TEST(TopicWatch, ATopicThereFromTheStartIsNeverReported) {
  TopicWatch watch;
  const TopicWatch::Clock::time_point t0{};
  EXPECT_EQ(watch.Answer(std::nullopt, t0), Change::kNone);  // broker not up yet
  EXPECT_TRUE(watch.Due(t0 + seconds(10)));
  EXPECT_EQ(watch.Answer(true, t0 + seconds(10)), Change::kNone);
  EXPECT_FALSE(watch.missing());
  EXPECT_FALSE(watch.Due(t0 + seconds(20)));
}

}  // namespace
}  // namespace riskd::connector
