// Two instances of the group on one shared PostgreSQL store, whole process:
// an instance that holds events it cannot write while its partitions move
// to another instance never writes them after the new owner's. The new
// owner reads them again from the last commit and applies them, and what
// follows; the old owner gives them up. Every user ends at its last event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/postgres_control.h"
#include "tests/support/riskd_process.h"
#include "tests/support/user_ingest.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

constexpr int kFirstPort = 18081;
constexpr int kSecondPort = 18082;
constexpr int kUsers = 200;

// What riskd logs while it holds events, and once a rebalance has waited
// for them in vain.
constexpr char kHeld[] = "Unable to write to the store. Events held: ";
constexpr char kGivenUpInRebalance[] =
    "Partitions are given up in a rebalance while events read from them are still waiting for "
    "the store.";
constexpr char kGivenUpByWriter[] = "Events given up because their partition moved";

// The connections of the instance to cut off name themselves, so a trigger
// can refuse their writes the way PostgreSQL refuses a role that lost its
// INSERT and UPDATE rights; every other connection writes as ever.
constexpr char kCutName[] = "riskd-cut-off";

std::string CutOffUri() { return PostgresUri() + "?application_name=" + kCutName; }

bool CutOff() {
  return PostgresExec(
             "CREATE OR REPLACE FUNCTION refuse_cut_off() RETURNS trigger LANGUAGE plpgsql AS $$ "
             "BEGIN IF current_setting('application_name') = '" +
             std::string(kCutName) +
             "' THEN RAISE EXCEPTION 'permission denied for table users' USING ERRCODE = "
             "'42501'; END IF; RETURN NEW; END $$") &&
         PostgresExec(
             "CREATE TRIGGER refuse_cut_off BEFORE INSERT OR UPDATE ON users "
             "FOR EACH ROW EXECUTE FUNCTION refuse_cut_off()");
}

bool Reconnect() { return PostgresExec("DROP TRIGGER IF EXISTS refuse_cut_off ON users"); }

void DropTables() {
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS users"));
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS partition_claims"));
}

// An instance that starts when the test says (RiskdProcess::Start).
RiskdProcess::Options Joining(int port) {
  RiskdProcess::Options options = SharedStoreOptions(port);
  options.start = false;
  return options;
}

// The first instance alone, caught up with what earlier tests left, then
// every user at step 0.
void StartAlone(RiskdProcess& first, UserIngest& ingest) {
  ASSERT_TRUE(first.WaitForHttp()) << Diagnostics(first);
  ASSERT_TRUE(first.WaitForQuietLog()) << Diagnostics(first);
  ingest.SendSteps(0, kUsers, 0, 1);
  WaitUntilConsumed(ingest, {&first}, seconds(120));
}

// The second instance joins while the first holds events: the first waits
// for them for its rebalance wait, in vain, and gives its partitions up.
void JoinWhileHeld(RiskdProcess& first, RiskdProcess& second) {
  ASSERT_TRUE(first.WaitForLog(kHeld, seconds(60)))
      << "the first instance holds no events" << Diagnostics(first);
  second.Start();
  ASSERT_TRUE(second.WaitForHttp()) << Diagnostics(second);
  ASSERT_TRUE(first.WaitForLog(kGivenUpInRebalance, seconds(150)))
      << "the first instance never gave its partitions up" << Diagnostics(first)
      << Diagnostics(second);
}

void ExpectEveryUserAtTheLastStep(UserIngest& ingest, RiskdProcess& first, RiskdProcess& second) {
  WaitUntilConsumed(ingest, {&first, &second}, seconds(180));
  if (::testing::Test::HasFatalFailure()) return;
  ingest.ExpectStored(2);
  ingest.ExpectAnswered(kFirstPort, 2);
  ingest.ExpectAnswered(kSecondPort, 2);
  EXPECT_NE(first.EventsLog().find(kGivenUpByWriter), std::string::npos)
      << "the first instance gave no held event up";
  EXPECT_TRUE(first.process().Running()) << Diagnostics(first);
  EXPECT_TRUE(second.process().Running()) << Diagnostics(second);
}

// One instance cannot write for longer than a rebalance waits (a lost
// privilege, standing for a network partition or a stalled backend), and a
// second one joins and takes half the partitions. The first's held events
// of step 1 must not land after the second has written step 2.
TEST(SharedStoreRebalance, InstanceCutOffNeverWritesOverTheNewOwner) {
  DropTables();
  RiskdProcess first(SharedStoreOptions(kFirstPort, CutOffUri()));
  UserIngest ingest("cutoff", kUsers);
  StartAlone(first, ingest);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(CutOff());
  ingest.SendSteps(0, kUsers, 1, 2);
  RiskdProcess second(Joining(kSecondPort));
  JoinWhileHeld(first, second);
  if (HasFatalFailure()) return;

  ingest.SendSteps(0, kUsers, 2, 3);
  // The second instance writes its share of step 2 before the first can
  // write again.
  const std::string at_last_step = "SELECT count(*) FROM users WHERE last_update = '" +
                                   StepTimestamp(2) + "'";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::optional<std::string> count = PostgresScalar(at_last_step);
        return count && std::stoll(*count) > 0;
      },
      seconds(120)))
      << Diagnostics(second);
  ASSERT_TRUE(second.WaitForQuietLog()) << Diagnostics(second);
  ASSERT_TRUE(Reconnect());

  ExpectEveryUserAtTheLastStep(ingest, first, second);
}

// The store is down for every instance while a second one joins: both hold
// what they read, and once the server is back the first must not write its
// events of the partitions it gave up after the second wrote later ones.
TEST(SharedStoreRebalance, StoreDownForAllWhileAnInstanceJoinsLosesNoLevel) {
  PostgresRestorer restorer;
  DropTables();
  RiskdProcess first(SharedStoreOptions(kFirstPort));
  UserIngest ingest("joined", kUsers);
  StartAlone(first, ingest);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(StopPostgres());
  ingest.SendSteps(0, kUsers, 1, 2);
  RiskdProcess second(Joining(kSecondPort));
  JoinWhileHeld(first, second);
  if (HasFatalFailure()) return;
  ingest.SendSteps(0, kUsers, 2, 3);
  ASSERT_TRUE(StartPostgres());

  ExpectEveryUserAtTheLastStep(ingest, first, second);
}

}  // namespace
}  // namespace riskd::testing
