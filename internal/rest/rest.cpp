// Placeholder until the HTTP server lands.
#include "internal/rest/rest.h"

#include <thread>

namespace riskd::rest {
void Start() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace riskd::rest
