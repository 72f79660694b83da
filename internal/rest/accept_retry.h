// What the accept loop does when accepting a connection fails: a temporary
// failure (no descriptors or memory left, a connection that died in the
// queue) is retried after a wait that starts at 5 ms and doubles with each
// failure in a row up to 1 s; any other failure ends serving.
#pragma once

#include <chrono>
#include <string>

namespace riskd::rest {

// `error` is an errno value returned by accept4(2).
bool IsTemporaryAcceptError(int error);

class AcceptBackoff {
 public:
  // The wait before the next attempt after one more failure in a row.
  std::chrono::milliseconds NextWait();
  // A connection was accepted: the next failure waits 5 ms again.
  void Reset() { wait_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds wait_{0};
};

// A wait as the retry line writes it: "5ms", "640ms", "1s".
std::string WaitText(std::chrono::milliseconds wait);

}  // namespace riskd::rest
