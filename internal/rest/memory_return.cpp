#include "internal/rest/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator stands in for malloc's and keeps freed
// memory for itself the same way; this is its malloc_trim (GCC ships no
// header that declares it).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace riskd::rest {
namespace {

void ReturnFreedMemory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
}

}  // namespace

MemoryReturn::MemoryReturn(std::function<void()> trim)
    : trim_(trim ? std::move(trim) : ReturnFreedMemory) {}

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
