#include "internal/rest/read_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace riskd::rest {
namespace {

// Every job posted runs once, off the posting threads, including those
// still queued when the pool is destroyed: a lost job is a request never
// answered.
TEST(ReadPool, RunsEveryJobOnceOffThePostersAndDrainsOnDestruction) {
  constexpr int kPosters = 3, kJobsEach = 2000;
  std::vector<std::atomic<int>> runs(kPosters * kJobsEach);
  std::atomic<int> on_poster{0};
  {
    ReadPool pool(4);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        const std::thread::id poster = std::this_thread::get_id();
        for (int i = 0; i < kJobsEach; ++i) {
          pool.Post([&, poster, slot = p * kJobsEach + i] {
            runs[slot].fetch_add(1);
            if (std::this_thread::get_id() == poster) on_poster.fetch_add(1);
          });
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
  }
  for (size_t slot = 0; slot < runs.size(); ++slot) {
    ASSERT_EQ(runs[slot].load(), 1) << "job " << slot;
  }
  EXPECT_EQ(on_poster.load(), 0);
}

}  // namespace
}  // namespace riskd::rest
