// Counter and Gauge: the cells the service's threads update on their hot
// paths. An update is one relaxed atomic operation: no lock, no allocation,
// no ordering with anything else. Readers (a scrape) see each cell's own
// latest value; two cells read one after the other may disagree by the
// updates in between, which a monitoring system never notices.
#pragma once

#include <atomic>
#include <cstdint>

namespace riskd::metrics {

// Only ever goes up. Thread-safe.
class Counter {
 public:
  constexpr Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Goes up and down. Thread-safe.
class Gauge {
 public:
  constexpr Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Counts one for as long as it lives (an open connection). Move-only.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(&gauge) { gauge_->Add(1); }
  GaugeHold(GaugeHold&& other) noexcept : gauge_(other.gauge_) { other.gauge_ = nullptr; }
  GaugeHold& operator=(GaugeHold&&) = delete;
  GaugeHold(const GaugeHold&) = delete;
  ~GaugeHold() {
    if (gauge_ != nullptr) gauge_->Add(-1);
  }

 private:
  Gauge* gauge_;
};

}  // namespace riskd::metrics
