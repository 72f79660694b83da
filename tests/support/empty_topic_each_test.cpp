// Every whole-process test starts with the topic empty, as if it had a topic
// of its own: a riskd whose store has no position reads a partition from its
// earliest record, and must meet only the events of its own test, not every
// event the tests before it sent. Compiled into each whole-process test
// binary (tests/e2e/CMakeLists.txt); CTest runs each test in a process of
// its own, so this runs before each test.
#include <gtest/gtest.h>

#include "tests/support/riskd_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/topic_admin.h"

namespace riskd::testing {
namespace {

class EmptyTopicAtEachTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    // Tests without the broker fixture find nothing to empty.
    if (!PortAcceptsConnections(kBrokerPlaintextPort)) return;
    TopicAdmin admin;
    if (admin.Partitions() <= 0) return;  // no topic yet: nothing to empty
    if (const std::string failed = admin.DeleteAllRecords(); !failed.empty()) {
      ADD_FAILURE() << "emptying the topic before the test: " << failed;
    }
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EmptyTopicAtEachTest);
  return true;
}();

}  // namespace
}  // namespace riskd::testing
