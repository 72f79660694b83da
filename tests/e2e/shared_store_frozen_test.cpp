// Two instances of the group on one shared PostgreSQL store, whole process:
// one instance is stopped (SIGSTOP, as a paused VM or a network partition
// looks from the server) while its writer's transaction is open and holds
// its partitions' claims FOR SHARE. The server ends that transaction, so
// the instance that takes the partitions over applies every event within a
// bound; once the stopped one is continued it gives its held events up
// (the fence) and writes nothing older back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/support/postgres_control.h"
#include "tests/support/riskd_process.h"
#include "tests/support/user_ingest.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kFrozenPort = 18081;
constexpr int kOtherPort = 18082;
constexpr int kUsers = 200;

// From the stop to every event applied by the other instance: the server
// ends the idle transaction after 10 s, the group drops the stopped member
// after 6 s meanwhile, then a claim may have waited up to 5 s for the lock
// and the writer up to 5 s in back-off; the rest is room for a loaded
// machine. Without the server's limit the claims stay locked until the
// stopped instance resumes.
constexpr auto kTakeOverBound = seconds(45);

// The connections of the instance to stop name themselves, so a trigger can
// keep its upsert running long enough for the test to stop it mid-way.
constexpr char kFrozenName[] = "riskd-frozen";
// While the trigger is there, each of that instance's upserts takes this
// long on the server. It stays until the end of the test: dropping it
// would wait for the stopped instance's transaction, which holds a lock on
// users.
constexpr int kUpsertSeconds = 3;

constexpr char kGivenUpByWriter[] = "Events given up because their partition moved";
constexpr char kGivenUpInRebalance[] =
    "Partitions are given up in a rebalance while events read from them are still waiting for "
    "the store.";

bool SlowUpsertsOfFrozen() {
  return PostgresExec(
             "CREATE OR REPLACE FUNCTION slow_frozen_upserts() RETURNS trigger LANGUAGE plpgsql "
             "AS $$ BEGIN IF current_setting('application_name') = '" +
             std::string(kFrozenName) + "' THEN PERFORM pg_sleep(" +
             std::to_string(kUpsertSeconds) + "); END IF; RETURN NULL; END $$") &&
         PostgresExec(
             "CREATE TRIGGER slow_frozen_upserts BEFORE INSERT ON users "
             "FOR EACH STATEMENT EXECUTE FUNCTION slow_frozen_upserts()");
}

bool UpsertsAtFullSpeed() {
  return PostgresExec("DROP TRIGGER IF EXISTS slow_frozen_upserts ON users");
}

// "state:wait_event" of the instance's writer session while it is in the
// slow upsert or left in its transaction; "" when there is no such session.
std::string FrozenWriterState() {
  return PostgresScalar(
             "SELECT coalesce(max(state || ':' || coalesce(wait_event, '')), '') FROM "
             "pg_stat_activity WHERE application_name = '" +
             std::string(kFrozenName) +
             "' AND (wait_event = 'PgSleep' OR state LIKE 'idle in transaction%')")
      .value_or("(failed)");
}

// A stopped process is continued whatever the test did, so its destructor's
// SIGKILL and the log checks meet a running one.
class Stopped {
 public:
  explicit Stopped(RiskdProcess& riskd) : riskd_(riskd) { riskd_.process().Signal(SIGSTOP); }
  ~Stopped() { Continue(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void Continue() {
    if (stopped_) riskd_.process().Signal(SIGCONT);
    stopped_ = false;
  }

 private:
  RiskdProcess& riskd_;
  bool stopped_ = true;
};

TEST(SharedStoreFrozen, InstanceStoppedMidTransactionStallsNoOne) {
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS users"));
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS partition_claims"));
  RiskdProcess frozen(SharedStoreOptions(
      kFrozenPort, PostgresUri() + "?application_name=" + std::string(kFrozenName)));
  ASSERT_TRUE(frozen.WaitForHttp()) << Diagnostics(frozen);
  ASSERT_TRUE(frozen.WaitForQuietLog()) << Diagnostics(frozen);
  UserIngest ingest("frozen", kUsers);
  ingest.SendSteps(0, kUsers, 0, 1);
  WaitUntilConsumed(ingest, {&frozen}, seconds(120));
  if (HasFatalFailure()) return;

  // The instance alone holds every partition; its next upsert is slow, and
  // it is stopped while the server runs it, inside the transaction that
  // checked the claims.
  ASSERT_TRUE(SlowUpsertsOfFrozen());
  ingest.SendSteps(0, kUsers, 1, 2);
  ASSERT_TRUE(WaitUntil([] { return FrozenWriterState() == "active:PgSleep"; }, seconds(60)))
      << FrozenWriterState() << Diagnostics(frozen);
  Stopped stopped(frozen);
  const Clock::time_point stopped_at = Clock::now();
  ASSERT_TRUE(WaitUntil([] { return FrozenWriterState() == "idle in transaction:ClientRead"; },
                        seconds(kUpsertSeconds + 5)))
      << FrozenWriterState();

  RiskdProcess other(SharedStoreOptions(kOtherPort));
  ASSERT_TRUE(other.WaitForHttp()) << Diagnostics(other);
  ingest.SendSteps(0, kUsers, 2, 3);
  const std::string at_step_2 =
      "SELECT count(*) FROM users WHERE last_update = '" + StepTimestamp(2) + "'";
  const bool taken_over = WaitUntil(
      [&] { return PostgresScalar(at_step_2).value_or("") == std::to_string(kUsers); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kTakeOverBound -
                                                            (Clock::now() - stopped_at)));
  std::fprintf(stderr, "every event applied %.1f s after the stop\n",
               std::chrono::duration<double>(Clock::now() - stopped_at).count());
  EXPECT_TRUE(taken_over) << PostgresScalar(at_step_2).value_or("(failed)") << " of " << kUsers
                          << " users at the last step; the stopped writer's session: "
                          << FrozenWriterState() << Diagnostics(other);
  EXPECT_EQ(FrozenWriterState(), "") << "the stopped instance's transaction is still open";

  // The stopped instance resumes with its transaction gone and its
  // partitions claimed by the other: it writes none of its held events.
  stopped.Continue();
  WaitUntilConsumed(ingest, {&frozen, &other}, seconds(180));
  if (HasFatalFailure()) return;
  ingest.ExpectStored(2);
  ingest.ExpectAnswered(kFrozenPort, 2);
  ingest.ExpectAnswered(kOtherPort, 2);
  const std::string log = frozen.EventsLog();
  EXPECT_TRUE(log.find(kGivenUpByWriter) != std::string::npos ||
              log.find(kGivenUpInRebalance) != std::string::npos)
      << "the stopped instance gave no held event up" << Diagnostics(frozen);
  EXPECT_TRUE(frozen.process().Running()) << Diagnostics(frozen);
  EXPECT_TRUE(other.process().Running()) << Diagnostics(other);
  EXPECT_TRUE(UpsertsAtFullSpeed());
}

}  // namespace
}  // namespace riskd::testing
