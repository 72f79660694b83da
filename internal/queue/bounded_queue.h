// BoundedQueue: a blocking first-in-first-out queue of values with a fixed
// capacity, never closed.
//
// Put waits while the queue is full; Take waits while it is empty. This is
// how back-pressure travels: a slow store writer makes the pump wait, the
// pump makes the consumer wait, and the consumer stops fetching from Kafka.
//
// Thread safety: any number of threads may call any method at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace riskd {

template <typename T>
class BoundedQueue {
 public:
  // REQUIRES: capacity >= 1
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  void Put(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
  }

  T Take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // Waits until at least one value is queued, then moves up to `max` values,
  // oldest first, into `out` (which is cleared first).
  void TakeUpTo(size_t max, std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    lock.unlock();
    not_full_.notify_all();
  }

  size_t capacity() const { return capacity_; }

  // The values queued this moment, for monitoring: stale as soon as it
  // returns.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mutex_
};

}  // namespace riskd
