#include "internal/queue/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace riskd {
namespace {

TEST(BoundedQueue, PutWaitsWhileFullAndKeepsOrder) {
  BoundedQueue<int> queue(1);
  queue.Put(1);
  std::atomic<bool> second_put_done{false};
  std::thread writer([&] {
    queue.Put(2);
    second_put_done = true;
  });
  // The writer cannot finish before a value is taken; this only checks the
  // direction of the wait, not its timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_put_done);
  EXPECT_EQ(queue.Take(), 1);
  EXPECT_EQ(queue.Take(), 2);
  writer.join();
  EXPECT_TRUE(second_put_done);
}

TEST(BoundedQueue, OneWriterOneReaderSeeEverythingInOrder) {
  BoundedQueue<int> queue(4);
  constexpr int kCount = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) queue.Put(i);
  });
  std::vector<int> batch;
  int expected = 0;
  while (expected < kCount) {
    queue.TakeUpTo(3, batch);
    ASSERT_FALSE(batch.empty());
    ASSERT_LE(batch.size(), 3u);
    for (int v : batch) ASSERT_EQ(v, expected++);
  }
  writer.join();
}

}  // namespace
}  // namespace riskd
