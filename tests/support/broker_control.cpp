#include "tests/support/broker_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/files.h"
#include "tests/support/riskd_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_broker.h"

namespace riskd::testing {
namespace {

std::string KafkaScript(const char* name) { return SourceDir() + "/testing/kafka/" + name; }

// The broker's pid comes from the scripts' own rule (running_broker_pid in
// common.sh), so a stale pid file never gets an unrelated process killed.
// A zombie counts as gone: the broker is no child of ours to reap.
constexpr char kKillScript[] = R"(
source "$1"
pid=$(running_broker_pid)
[[ -n $pid ]] || exit 3
kill -KILL "$pid"
for ((i = 0; i < 300; i++)); do
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || exit 0
  [[ $state == Z ]] && exit 0
  sleep 0.1
done
exit 4
)";

}  // namespace

bool BrokerListening() {
  return PortAcceptsConnections(kBrokerPlaintextPort) && PortAcceptsConnections(kBrokerSslPort);
}

bool KillBroker() {
  ProcessOptions options;
  options.argv = {"bash", "-c", kKillScript, "kill-broker", KafkaScript("common.sh")};
  std::string output;
  const int status = RunToEnd(options, std::chrono::seconds(60), &output);
  EXPECT_EQ(status, 0) << "killing the test broker: " << output;
  return status == 0;
}

bool StartBroker() {
  ProcessOptions options;
  options.argv = {KafkaScript("start.sh")};
  std::string output;
  const int status = RunToEnd(options, std::chrono::minutes(3), &output);
  EXPECT_EQ(status, 0) << "starting the test broker: " << output;
  return status == 0 && BrokerListening();
}

BrokerRestorer::~BrokerRestorer() {
  if (!BrokerListening()) {
    std::fprintf(stderr, "the test broker is down: starting it again\n");
    (void)StartBroker();
  }
}

}  // namespace riskd::testing
