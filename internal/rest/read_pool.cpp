#include "internal/rest/read_pool.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include "internal/database/database.h"
#include "internal/threads/thread_name.h"

namespace riskd::rest {
namespace {

// A lookup takes microseconds once the lock is held; this many keep the
// writer's commit, which waits for the transaction, waiting well under a
// millisecond.
constexpr size_t kMaxShare = 32;

constexpr std::chrono::milliseconds kWatchForLock(50);

}  // namespace

ReadPool::ReadPool(int threads) : thread_count_(static_cast<size_t>(std::max(threads, 1))) {
  for (size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Run(); });
}

ReadPool::~ReadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ReadPool::Post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::vector<ReadPool::Job> ReadPool::TakeShare() {
  const size_t share = std::min((jobs_.size() + thread_count_ - 1) / thread_count_, kMaxShare);
  const auto end = jobs_.begin() + static_cast<std::ptrdiff_t>(share);
  std::vector<Job> taken(std::make_move_iterator(jobs_.begin()), std::make_move_iterator(end));
  jobs_.erase(jobs_.begin(), end);
  return taken;
}

void ReadPool::RunUnderOneLock(std::vector<Job>& share) {
  // The jobs came here because the lock was not free: mostly the writer
  // committing, for a few milliseconds. Past kWatchForLock the reads wait
  // the ordinary way, up to the store's busy timeout.
  std::optional<database::ReadTogether> one_lock =
      database::ReadTogether::LockedWithin(kWatchForLock);
  if (!one_lock) one_lock.emplace();
  for (Job& job : share) job();
}

void ReadPool::Run() {
  NameThisThread("riskd:reads");
  for (;;) {
    std::vector<Job> share;
    bool more = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      share = TakeShare();
      more = !jobs_.empty();
    }
    if (more) wake_.notify_one();
    RunUnderOneLock(share);
  }
}

}  // namespace riskd::rest
