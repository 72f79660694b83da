// Gives memory back to the system after a burst of connections has gone.
// glibc's malloc keeps what a thread frees in that thread's arena for its
// later allocations: once thousands of connections (their TLS state, their
// buffers) have closed, their memory is free inside the arenas yet still
// resident, and the process looks as large as at the burst's height.
// malloc_trim hands the free pages of every arena back; it walks each arena
// under its lock, so it runs off the request path, only when the open
// connections have fallen well below their peak since the last trim, and at
// most once every kTrimInterval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace riskd::rest {

class MemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;

  // A fall smaller than this frees too little to be worth a trim.
  static constexpr int64_t kLeastFall = 256;
  static constexpr std::chrono::seconds kTrimInterval{5};

  // `trim` hands the free memory back; by default glibc's malloc_trim(0)
  // (under AddressSanitizer, its allocator's counterpart).
  explicit MemoryReturn(std::function<void()> trim = nullptr);

  // Notes that `open` connections are open `now`, and trims when they have
  // fallen by half or more of their peak since the last trim, and by at
  // least kLeastFall. REQUIRES: called from one thread at a time, every
  // second or so.
  void Check(int64_t open, Clock::time_point now);

 private:
  const std::function<void()> trim_;
  int64_t peak_ = 0;
  std::optional<Clock::time_point> trimmed_at_;
};

}  // namespace riskd::rest
