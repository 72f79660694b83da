#include "internal/rest/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace riskd::rest {

MemoryReturn::MemoryReturn(std::function<void()> trim)
    : trim_(trim ? std::move(trim) : [] { malloc_trim(0); }) {}

void MemoryReturn::Check(int64_t open, Clock::time_point now) {
  peak_ = std::max(peak_, open);
  const int64_t fall = peak_ - open;
  if (fall < kLeastFall || open > peak_ / 2) return;
  if (trimmed_at_ && now - *trimmed_at_ < kTrimInterval) return;
  trim_();
  trimmed_at_ = now;
  peak_ = open;
}

}  // namespace riskd::rest
