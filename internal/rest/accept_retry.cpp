#include "internal/rest/accept_retry.h"

#include <algorithm>
#include <cerrno>

namespace riskd::rest {

bool IsTemporaryAcceptError(int error) {
  switch (error) {
    // Resources that come back once connections close or memory frees up.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // Failures of the one pending connection, not of the listener; accept(2)
    // asks for a retry on the network errors it passes on.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptBackoff::NextWait() {
  constexpr std::chrono::milliseconds kFirst(5), kMost(1000);
  wait_ = wait_.count() == 0 ? kFirst : std::min(wait_ * 2, kMost);
  return wait_;
}

std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

}  // namespace riskd::rest
