// Placeholder until the consumer lands.
#include "internal/connector/connector.h"

#include <thread>

namespace riskd::connector {
void Read(IntakeQueue&) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
void EventDone(const structs::Message&) {}
}  // namespace riskd::connector
