#include "internal/rest/drain.h"

#include <atomic>

namespace riskd::rest {
namespace {

std::atomic<bool> draining{false};
// Relaxed: a count read by the shutdown's polling loop, never used to order
// other memory.
std::atomic<size_t> unanswered{0};

}  // namespace

void BeginDrain() { draining.store(true); }

bool Draining() { return draining.load(std::memory_order_relaxed); }

void RequestStarted() { unanswered.fetch_add(1, std::memory_order_relaxed); }

void RequestEnded() { unanswered.fetch_sub(1, std::memory_order_relaxed); }

size_t RequestsUnanswered() { return unanswered.load(std::memory_order_relaxed); }

}  // namespace riskd::rest
