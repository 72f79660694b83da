// BoundedQueue: a blocking first-in-first-out queue of values, bounded by
// their count and, when given a weight for its values, by their bytes too;
// never closed.
//
// Put waits while the queue is full; Take waits while it is empty. This is
// how back-pressure travels: a slow store writer makes the pump wait, the
// pump makes the consumer wait, and the consumer stops fetching from Kafka.
//
// A count alone does not bound memory when values differ in size by a
// thousandfold (an event of a few hundred bytes or of a megabyte), hence
// the byte bound. A value heavier than the whole byte bound still goes into
// an empty queue, so that no value is ever stuck.
//
//   BoundedQueue<std::string> queue(64, 1 << 20, [](const std::string& s) { return s.size(); });
//
// Thread safety: any number of threads may call any method at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace riskd {

template <typename T>
class BoundedQueue {
 public:
  // The bytes a value counts for against the byte bound.
  using Weigher = size_t (*)(const T&);
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // Bounded by count only. REQUIRES: capacity >= 1
  explicit BoundedQueue(size_t capacity) : BoundedQueue(capacity, kUnbounded, nullptr) {}
  // Bounded by count and by the bytes `weigh` gives its values.
  // REQUIRES: capacity >= 1; weigh set unless byte_bound is kUnbounded
  BoundedQueue(size_t capacity, size_t byte_bound, Weigher weigh)
      : capacity_(capacity), byte_bound_(byte_bound), weigh_(weigh) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits until the queue is empty or has room for `value` by count and
  // bytes.
  void Put(T value) {
    const size_t weight = Weigh(value);
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] {
      return items_.empty() || (items_.size() < capacity_ && Fits(bytes_, weight, byte_bound_));
    });
    items_.push_back(std::move(value));
    bytes_ += weight;
    lock.unlock();
    not_empty_.notify_one();
  }

  T Take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    T value = PopFront();
    lock.unlock();
    not_full_.notify_all();
    return value;
  }

  // Waits until at least one value is queued, then moves up to `max` values,
  // oldest first, into `out` (which is cleared first), and no more of them
  // than weigh `max_bytes` together, though always at least one.
  void TakeUpTo(size_t max, std::vector<T>& out, size_t max_bytes = kUnbounded) {
    out.clear();
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    size_t taken_bytes = 0;
    while (!items_.empty() && out.size() < max) {
      const size_t weight = Weigh(items_.front());
      if (!out.empty() && !Fits(taken_bytes, weight, max_bytes)) break;
      taken_bytes += weight;
      out.push_back(PopFront());
    }
    lock.unlock();
    not_full_.notify_all();
  }

  size_t capacity() const { return capacity_; }
  size_t byte_bound() const { return byte_bound_; }

  // The values queued this moment, for monitoring: stale as soon as it
  // returns.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // What the values queued this moment weigh; stale like size().
  size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  size_t Weigh(const T& value) const { return weigh_ != nullptr ? weigh_(value) : 0; }

  // Whether `weight` more stays within `bound` with `used` taken already
  // (which may pass it: a heavy value alone).
  static bool Fits(size_t used, size_t weight, size_t bound) {
    return used <= bound && weight <= bound - used;
  }

  // REQUIRES: mutex_ is held; the queue is not empty.
  T PopFront() {
    bytes_ -= Weigh(items_.front());  // before the move empties it
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const size_t capacity_;
  const size_t byte_bound_;
  const Weigher weigh_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mutex_
  size_t bytes_ = 0;     // guarded by mutex_: what items_ weigh
};

}  // namespace riskd
