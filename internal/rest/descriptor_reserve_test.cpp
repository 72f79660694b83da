/*
 * Drives the accept decision against a simulated process, so that the open count is exact, and
 * checks the real counter by opening one file. The tests store a slot after a yes, and the fake's
 * count follows from the slots stored. A recount age of an hour leaves closeness to the limit as
 * the reason to count again; an age of zero forces a count on every call.
 */
#include "internal/rest/descriptor_reserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

namespace riskd::rest {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// A process whose descriptors are `others` plus one per connection slot.
struct FakeProcess {
  size_t others = 100;
  size_t counts = 0;
  bool countable = true;
  std::vector<ConnectionSlot> connections;

  // The function captures `this`, so the FakeProcess must stay where it is while the reserve can
  // call it.
  DescriptorReserve::CountOpen Counter() {
    return [this]() -> std::optional<size_t> {
      ++counts;
      if (!countable) return std::nullopt;
      return others + connections.size();
    };
  }
};

TEST(DescriptorReserve, AcceptsUntilOnlyTheReserveIsLeftAndAgainOnceConnectionsClose) {
  FakeProcess process;
  DescriptorReserve reserve(1000, 64, process.Counter(), hours(1));
  // 1000 - 64 - 100 others: the last connection leaves exactly 64 free.
  constexpr size_t kMost = 836;
  while (reserve.RoomForConnection()) {
    process.connections.push_back(reserve.Hold());
    ASSERT_LE(process.connections.size(), 1000u);
  }
  EXPECT_EQ(process.connections.size(), kMost);
  // The refusing call counted 836 + 100 = 936 open, and 936 + 1 + 64 is 1001, one over the limit.
  EXPECT_EQ(reserve.open_at_last_count(), 1000u - 64);
  // Counted once at the start, then only within twice the reserve of the
  // edge.
  EXPECT_LE(process.counts, 1 + 2 * 64 + 1u);

  EXPECT_FALSE(reserve.RoomForConnection());
  process.connections.pop_back();
  EXPECT_TRUE(reserve.RoomForConnection());
  process.connections.clear();
  EXPECT_TRUE(reserve.RoomForConnection());
}

TEST(DescriptorReserve, OthersThatGrowAreSeenAtTheNextCount) {
  FakeProcess process;
  DescriptorReserve reserve(1000, 64, process.Counter(), milliseconds(0));
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(reserve.RoomForConnection());
    process.connections.push_back(reserve.Hold());
  }
  process.others = 1000 - 500 - 64;  // the store and Kafka took more
  EXPECT_FALSE(reserve.RoomForConnection());
  // Now 500 + 435 + 1 + 64 is exactly 1000, which still fits.
  process.others -= 1;
  EXPECT_TRUE(reserve.RoomForConnection());
}

TEST(DescriptorReserve, NoRoomWhileTheDescriptorsCannotBeCounted) {
  FakeProcess process;
  process.countable = false;
  DescriptorReserve reserve(1000, 64, process.Counter(), hours(1));
  EXPECT_FALSE(reserve.RoomForConnection());
  process.countable = true;
  // A failed count records no time, so this call counts again despite the hour.
  EXPECT_TRUE(reserve.RoomForConnection());
}

TEST(DescriptorReserve, CountsThisProcessesDescriptors) {
  const std::optional<size_t> before = CountOpenDescriptors();
  ASSERT_TRUE(before.has_value());
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Holds only while no other thread opens or closes descriptors between the counts.
  EXPECT_EQ(CountOpenDescriptors(), *before + 1);
  ::close(fd);
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
}  // namespace riskd::rest
