// Rough handling of the test broker for fault tests: killed without warning
// (SIGKILL, no orderly shutdown) and started again on its kept storage, as
// a crashed broker would be restarted.
//
//   BrokerRestorer restorer;   // the broker runs again when the test ends
//   ASSERT_TRUE(KillBroker());
//   ASSERT_TRUE(StartBroker());
#pragma once

namespace riskd::testing {

// True when both of the broker's client listeners accept connections.
bool BrokerListening();

// SIGKILLs the broker that testing/kafka/start.sh started and returns once
// its process is gone; false when none runs.
bool KillBroker();

// testing/kafka/start.sh without --fresh: topics and committed offsets are
// kept. Returns once the broker answers on every listener.
bool StartBroker();

// Starts the broker again on destruction when it is not listening, so a
// failing test does not leave the tests after it without one.
class BrokerRestorer {
 public:
  BrokerRestorer() = default;
  ~BrokerRestorer();
  BrokerRestorer(const BrokerRestorer&) = delete;
  BrokerRestorer& operator=(const BrokerRestorer&) = delete;
};

}  // namespace riskd::testing
