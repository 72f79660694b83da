#include "internal/connector/offset_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace riskd::connector {
namespace {

class OffsetTrackerTest : public ::testing::Test {
 protected:
  using Stored = std::vector<std::pair<int32_t, int64_t>>;
  Stored stored_;
  OffsetTracker tracker_{[this](int32_t p, int64_t next) { stored_.emplace_back(p, next); }};
};

TEST_F(OffsetTrackerTest, StoresOnePastEachRecordFinishedInOrder) {
  tracker_.Begin(0, 10);
  tracker_.Begin(0, 11);
  tracker_.Finish(0, 10);
  tracker_.Finish(0, 11);
  EXPECT_EQ(stored_, (Stored{{0, 11}, {0, 12}}));
}

// The fault this guards against: an undecodable record finishes at once while
// the records before it still wait for the store. Committing past it would
// lose them on a crash.
TEST_F(OffsetTrackerTest, RecordFinishedEarlyDoesNotPassEarlierOnes) {
  tracker_.Begin(0, 5);
  tracker_.Begin(0, 6);
  tracker_.Begin(0, 7);  // did not decode
  tracker_.Finish(0, 7);
  EXPECT_EQ(stored_, (Stored{{0, 5}}));  // resume at 5: nothing passed
  tracker_.Finish(0, 5);
  EXPECT_EQ(stored_, (Stored{{0, 5}, {0, 6}}));
  tracker_.Finish(0, 6);
  EXPECT_EQ(stored_, (Stored{{0, 5}, {0, 6}, {0, 8}}));
}

TEST_F(OffsetTrackerTest, PartitionsAreIndependent) {
  tracker_.Begin(0, 100);
  tracker_.Begin(1, 3);
  tracker_.Finish(1, 3);
  EXPECT_EQ(stored_, (Stored{{1, 4}}));
  tracker_.Finish(0, 100);
  EXPECT_EQ(stored_, (Stored{{1, 4}, {0, 101}}));
}

// After a partition is revoked and assigned again, records from the last
// commit are delivered a second time while later ones may still be in flight.
TEST_F(OffsetTrackerTest, RedeliveryNeverMovesTheStoredOffsetBack) {
  tracker_.Begin(0, 20);
  tracker_.Begin(0, 21);
  tracker_.Finish(0, 20);  // stores 21
  tracker_.Begin(0, 15);   // delivered again from an older commit
  tracker_.Begin(0, 16);
  tracker_.Finish(0, 15);
  tracker_.Finish(0, 16);
  EXPECT_EQ(stored_, (Stored{{0, 21}}));
  tracker_.Finish(0, 21);
  EXPECT_EQ(stored_, (Stored{{0, 21}, {0, 22}}));
}

TEST_F(OffsetTrackerTest, SameOffsetInFlightTwiceWaitsForBoth) {
  tracker_.Begin(0, 9);
  tracker_.Begin(0, 9);
  tracker_.Finish(0, 9);
  EXPECT_EQ(stored_, (Stored{{0, 9}}));
  tracker_.Finish(0, 9);
  EXPECT_EQ(stored_, (Stored{{0, 9}, {0, 10}}));
}

// The store writer finishes its batches as one: each partition is stored
// once, after the whole batch, and still never passes a record in flight.
TEST_F(OffsetTrackerTest, BatchStoresOncePerPartitionAndWaitsForRecordsInFlight) {
  for (int64_t offset = 0; offset < 4; ++offset) {
    tracker_.Begin(0, offset);
    tracker_.Begin(1, offset);
  }
  const OffsetTracker::Record batch[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {1, 3}, {0, 2}};
  tracker_.Finish(batch);
  EXPECT_EQ(stored_, (Stored{{0, 3}, {1, 2}}));  // partition 1 waits for its 2
  const OffsetTracker::Record rest[] = {{1, 2}, {0, 3}};
  tracker_.Finish(rest);
  EXPECT_EQ(stored_, (Stored{{0, 3}, {1, 2}, {1, 4}, {0, 4}}));
}

// Before a rebalance gives partitions up, the consumer waits for every
// record it read to be finished, in any partition, and for no longer.
TEST_F(OffsetTrackerTest, SettledOnlyOnceEveryRecordBegunIsFinished) {
  using std::chrono::steady_clock;
  EXPECT_TRUE(tracker_.WaitUntilSettled(steady_clock::now()));
  tracker_.Begin(0, 1);
  tracker_.Begin(1, 1);
  tracker_.Finish(0, 1);
  EXPECT_FALSE(tracker_.WaitUntilSettled(steady_clock::now() + std::chrono::milliseconds(20)));
  std::thread writer([this] { tracker_.Finish(1, 1); });
  EXPECT_TRUE(tracker_.WaitUntilSettled(steady_clock::now() + std::chrono::seconds(30)));
  writer.join();
}

// Partitions given up in a rebalance take their records in flight with
// them: the next owner reads them again from the last commit, so finishing
// one later (the store writer was still at it) stores nothing, and nothing
// holds up the next rebalance. The records read again in the new assignment
// count afresh.
TEST_F(OffsetTrackerTest, NewAssignmentGivesUpEverythingInFlight) {
  const uint64_t first = tracker_.Begin(0, 5);
  tracker_.Begin(0, 6);
  tracker_.NewAssignment();
  EXPECT_NE(tracker_.Assignment(), first);
  EXPECT_TRUE(tracker_.WaitUntilSettled(std::chrono::steady_clock::now()));
  tracker_.Finish({0, 5, first});
  tracker_.Finish({0, 6, first});
  EXPECT_TRUE(stored_.empty());

  const uint64_t second = tracker_.Begin(0, 5);
  EXPECT_EQ(second, tracker_.Assignment());
  tracker_.Finish({0, 5, second});
  EXPECT_EQ(stored_, (Stored{{0, 6}}));
}

// A record given up (the shared store says another instance claimed its
// partition) is not finished: no offset passes it, whatever finishes after.
TEST_F(OffsetTrackerTest, GivenUpRecordIsNeverPassed) {
  const uint64_t now = tracker_.Begin(0, 5);
  tracker_.Begin(0, 6);
  tracker_.Begin(0, 7);
  tracker_.Finish({0, 5, now});
  const OffsetTracker::Record six{0, 6, now};
  tracker_.GiveUp(std::span(&six, 1));
  tracker_.Finish({0, 7, now});
  EXPECT_EQ(stored_, (Stored{{0, 6}}));
  EXPECT_TRUE(tracker_.WaitUntilSettled(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace riskd::connector
