/*
 * Makes one non-blocking attempt at the store's read lock per thread and reuses its outcome until
 * a posted handler clears it.
 */
#include "internal/rest/store_read_turn.h"

#include <boost/asio/post.hpp>
#include <optional>
#include <utility>

#include "internal/database/database.h"

namespace riskd::rest {
namespace {

struct Turn {
  bool tried = false;
  std::optional<database::ReadTogether> lock;
};
thread_local Turn this_thread_turn;

}  // namespace

bool StoreReadLockHeldThisTurn(const boost::asio::any_io_executor& io) {
  Turn& turn = this_thread_turn;
  if (!turn.tried) {
    turn.tried = true;
    if (std::optional<database::ReadTogether> locked = database::ReadTogether::LockedNow()) {
      turn.lock.emplace(std::move(*locked));
    }
    // Posted after a failed attempt too: with tried left set, this thread would never try for the
    // lock again.
    boost::asio::post(io, [] {
      this_thread_turn.lock.reset();
      this_thread_turn.tried = false;
    });
  }
  return turn.lock.has_value();
}

}  // namespace riskd::rest
