// HeaderBudget: the bytes all connections together may buffer for request
// headers beyond each connection's own first few (request_limits.h).
//
// A connection whose header outgrows what it holds asks for more; when the
// budget is spent it waits, in order of asking, and reads nothing meanwhile,
// so what its client still sends stays in the kernel's socket buffer, not
// in our heap. Bytes come back when a header has been parsed and answered,
// or its connection closes; a connection's header time-out bounds how long
// it may hold them.
//
//   if (!budget.TryTake(n)) ticket = budget.Wait(n, [..] { post "granted" to the session });
//   ...
//   budget.Give(n);
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace riskd::rest {

class HeaderBudget {
 public:
  // Runs once the bytes a waiter asked for are taken for it, on the thread
  // that gave them back, under no lock: it should only post work.
  using Granted = std::function<void()>;
  using Ticket = uint64_t;

  explicit HeaderBudget(size_t bytes) : available_(bytes) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // Takes `bytes` when that many are free and nobody waits before.
  [[nodiscard]] bool TryTake(size_t bytes);

  // Queues a request for `bytes`; `granted` runs once they are taken for it,
  // which may be at once, on this thread.
  [[nodiscard]] Ticket Wait(size_t bytes, Granted granted);

  // Withdraws a waiting request. False when it was granted already: its
  // `granted` runs (or ran), and the bytes are the caller's to give back.
  bool Cancel(Ticket ticket);

  // Returns bytes taken earlier, and grants what waits as far as they go.
  void Give(size_t bytes);

  size_t available() const;

 private:
  struct Waiter {
    Ticket ticket;
    size_t bytes;
    Granted granted;
  };

  // Takes bytes for the waiters at the front, in order, while they fit.
  // REQUIRES: mutex_ is held.
  std::vector<Granted> GrantWaiters();

  mutable std::mutex mutex_;
  size_t available_;            // protected by mutex_
  std::deque<Waiter> waiters_;  // protected by mutex_; in order of asking
  Ticket next_ticket_ = 1;      // protected by mutex_
};

}  // namespace riskd::rest
