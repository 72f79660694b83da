#include "internal/rest/header_budget.h"

#include <algorithm>
#include <vector>

namespace riskd::rest {

bool HeaderBudget::TryTake(size_t bytes) {
  std::lock_guard lock(mutex_);
  // Strictly in order: a large request is not passed for ever by small ones.
  if (!waiters_.empty() || bytes > available_) return false;
  available_ -= bytes;
  return true;
}

HeaderBudget::Ticket HeaderBudget::Wait(size_t bytes, Granted granted) {
  std::vector<Granted> now;
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    waiters_.push_back(Waiter{ticket, bytes, std::move(granted)});
    // Bytes may have come back since the caller's TryTake.
    now = GrantWaiters();
  }
  for (Granted& g : now) g();
  return ticket;
}

bool HeaderBudget::Cancel(Ticket ticket) {
  std::vector<Granted> granted;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                 [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return false;
    const bool first = it == waiters_.begin();
    waiters_.erase(it);
    // The one that blocked the queue left: those behind it may fit now.
    if (first) granted = GrantWaiters();
  }
  for (Granted& g : granted) g();
  return true;
}

void HeaderBudget::Give(size_t bytes) {
  std::vector<Granted> granted;
  {
    std::lock_guard lock(mutex_);
    available_ += bytes;
    granted = GrantWaiters();
  }
  for (Granted& g : granted) g();
}

std::vector<HeaderBudget::Granted> HeaderBudget::GrantWaiters() {
  std::vector<Granted> granted;
  while (!waiters_.empty() && waiters_.front().bytes <= available_) {
    available_ -= waiters_.front().bytes;
    granted.push_back(std::move(waiters_.front().granted));
    waiters_.pop_front();
  }
  return granted;
}

size_t HeaderBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace riskd::rest
