/*
 * Checks the queue's order, its waiting and its byte accounting, with real threads where a Put may
 * block. Waiting is shown by a flag the writer thread sets after its Put returns. The byte tests
 * use strings weighed by their length, so the numbers in the tables are the weights themselves.
 */
#include "internal/queue/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace riskd {
namespace {

TEST(BoundedQueue, PutWaitsWhileFullAndKeepsOrder) {
  // With room for one value, the second Put has to wait for the first Take.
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
  // Waits for the writer if its value is not in yet, so no sleep is needed here.
  EXPECT_EQ(queue.Take(), 2);
  writer.join();
  // Read only after the join, since the value can be taken before the writer sets the flag.
  EXPECT_TRUE(second_put_done);
}

TEST(BoundedQueue, OneWriterOneReaderSeeEverythingInOrder) {
  // 20000 values through 4 places, taken up to 3 at a time, give both sides many chances to wait
  // on each other.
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

size_t Length(const std::string& text) { return text.size(); }

// Whether a Put of a text of `weight` bytes waits, after `queued` texts were
// put into a queue for `capacity` values and `bound` bytes; and that it is
// done, in order, once the oldest text is taken.
TEST(BoundedQueue, PutWaitsForRoomInBytesAsInCount) {
  struct Case {
    const char* name;
    size_t capacity;
    size_t bound;
    std::vector<size_t> queued;
    size_t weight;
    bool waits;
  };
  // With 8 bytes queued and a bound of 10, 2 more fit (10) and 3 do not (11). Behind a text of 25
  // bytes even a weightless one waits, because the queue is already past its bound.
  const Case cases[] = {
      {"fits beside others", 8, 10, {4, 4}, 2, false},
      {"more bytes than are left", 8, 10, {4, 4}, 3, true},
      {"bytes left but no count", 2, 1000, {1, 1}, 1, true},
      {"heavier than the bound, into an empty queue", 8, 10, {}, 25, false},
      {"heavier than the bound, behind another", 8, 10, {1}, 25, true},
      {"light, behind one heavier than the bound", 8, 10, {25}, 1, true},
      {"weightless, into a queue past its bytes", 8, 10, {25}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<std::string> queue(c.capacity, c.bound, &Length);
    // These run on the test's own thread, so a row whose queued texts did not fit would hang here.
    for (size_t weight : c.queued) queue.Put(std::string(weight, 'q'));
    std::atomic<bool> put_done{false};
    std::thread writer([&] {
      queue.Put(std::string(c.weight, 'p'));
      put_done = true;
    });
    if (c.waits) {
      // Only the direction of the wait is checked, not its timing.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(put_done);
    } else {
      writer.join();
    }
    // Takes one more than was queued beforehand; the last Take waits for the writer's text, which
    // must come out last.
    std::vector<std::string> left;
    while (left.size() < c.queued.size() + 1) left.push_back(queue.Take());
    // Rows that do not wait have joined already, and joining twice would throw.
    if (writer.joinable()) writer.join();
    EXPECT_TRUE(put_done);
    EXPECT_EQ(left.back(), std::string(c.weight, 'p'));
    // Each text's weight must be subtracted before it is moved out, or bytes would be left over
    // here.
    EXPECT_EQ(queue.bytes(), 0u);
  }
}

TEST(BoundedQueue, TakeUpToStopsAtItsBytesButTakesAtLeastOne) {
  struct Case {
    const char* name;
    std::vector<size_t> queued;
    size_t max;
    size_t max_bytes;
    size_t taken;
  };
  // For {3, 3, 3} and 7 bytes, two texts make 6 and a third would make 9, so two are taken. A
  // first text of 9 passes a limit of 5, since one is always taken.
  const Case cases[] = {
      {"as many as fit", {3, 3, 3}, 8, 7, 2},
      {"exactly the bytes", {2, 3, 1}, 8, 5, 2},
      {"a heavy first one alone", {9, 1}, 8, 5, 1},
      {"not past the heavy second one", {1, 9}, 8, 5, 1},
      {"the count first", {1, 1, 1}, 2, 100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bounds are far above what any row queues, so the Puts below never wait.
    BoundedQueue<std::string> queue(16, 1000, &Length);
    size_t total = 0;
    for (size_t weight : c.queued) {
      queue.Put(std::string(weight, 'q'));
      total += weight;
    }
    std::vector<std::string> out;
    queue.TakeUpTo(c.max, out, c.max_bytes);
    ASSERT_EQ(out.size(), c.taken);
    size_t taken_bytes = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].size(), c.queued[i]);
      taken_bytes += out[i].size();
    }
    EXPECT_EQ(queue.bytes(), total - taken_bytes);
    EXPECT_EQ(queue.size(), c.queued.size() - c.taken);
  }
}

}  // namespace
}  // namespace riskd
