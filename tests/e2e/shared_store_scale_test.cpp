// Several riskd instances of the consumer group on one shared PostgreSQL
// store, whole process: each instance reads only its share of the
// partitions, yet every instance answers every user, and neither an
// instance killed mid-ingest nor the database gone for a while loses or
// doubles a user, or leaves one at an older level than its last event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/group_offsets.h"
#include "tests/support/postgres_control.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/test_producer.h"
#include "tests/support/user_ingest.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kFirstPort = 18081;
constexpr int kSecondPort = 18082;

RiskdProcess::Options InstanceOptions(int port) { return SharedStoreOptions(port); }

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Two instances share the topic's four partitions and one table; one is
// killed (SIGKILL) in the middle of 100,000 events and started again on
// its own directory. Its partitions move to the other and back, events
// after the last commit are read twice: in the end each instance answers
// every one of the 10,000 users at its last event, and each user has one
// row.
TEST(SharedStoreScale, InstanceKilledMidIngestEachInstanceAnswersEveryUser) {
  // Both instances make the table on their first connection, at once.
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS users"));
  RiskdProcess first(InstanceOptions(kFirstPort));
  RiskdProcess second(InstanceOptions(kSecondPort));
  ASSERT_TRUE(first.WaitForHttp()) << Diagnostics(first);
  ASSERT_TRUE(second.WaitForHttp()) << Diagnostics(second);
  // What earlier tests left after the group's last commit is read again first.
  ASSERT_TRUE(first.WaitForQuietLog()) << Diagnostics(first);
  ASSERT_TRUE(second.WaitForQuietLog()) << Diagnostics(second);

  // The last users are sent while the killed instance is away, so the
  // kill falls in the middle of the ingest however fast the rest goes.
  UserIngest ingest("scale", 10000);
  const Clock::time_point sending = Clock::now();
  const int before_kill = ingest.users() * 6 / 10;
  ingest.Send(0, before_kill);
  ASSERT_TRUE(WaitUntil([&] { return ingest.Rows() >= before_kill / 2; }, seconds(180)))
      << Diagnostics(first) << Diagnostics(second);
  first.process().Kill();
  std::fprintf(stderr, "killed with %lld of %d users sent stored\n",
               static_cast<long long>(ingest.Rows()), before_kill);
  ingest.Send(before_kill, ingest.users());
  first.Start();
  ASSERT_TRUE(first.WaitForHttp()) << Diagnostics(first);

  WaitUntilConsumed(ingest, {&first, &second}, seconds(300));
  if (HasFatalFailure()) return;
  std::fprintf(stderr, "ingest over %.1f s after the first event was sent\n",
               std::chrono::duration<double>(Clock::now() - sending).count());
  ingest.ExpectStored();
  ingest.ExpectAnswered(kFirstPort);
  ingest.ExpectAnswered(kSecondPort);
  EXPECT_TRUE(first.process().Running()) << Diagnostics(first);
  EXPECT_TRUE(second.process().Running()) << Diagnostics(second);
}

// PostgreSQL stops for 10 s in the middle of an ingest, while the rest of
// the events arrive. Meanwhile a user already stored is answered 503, not
// as never seen, and riskd warns of the events it holds now and then, not
// once per event. Once the server is back every event is applied.
TEST(SharedStoreScale, PostgresDownFor10sMidIngestLosesNothing) {
  PostgresRestorer restorer;
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS users"));
  RiskdProcess riskd(InstanceOptions(kFirstPort));
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  UserIngest ingest("pgdown", 2000);
  const int before_stop = ingest.users() / 2;
  ingest.Send(0, before_stop);
  const std::string known = ingest.User(0);
  const std::string known_rows =
      "SELECT count(*) FROM users WHERE user_id = '" + known + "'::bytea";
  ASSERT_TRUE(WaitUntil([&] { return PostgresScalar(known_rows) == "1"; }, seconds(120)))
      << Diagnostics(riskd);
  ASSERT_TRUE(WaitUntil([&] { return ingest.Rows() >= before_stop / 2; }, seconds(120)))
      << Diagnostics(riskd);

  const size_t log_at_stop = riskd.EventsLog().size();
  ASSERT_TRUE(StopPostgres());
  const Clock::time_point stopped = Clock::now();

  RawHttpConnection connection(kFirstPort, seconds(20));
  ASSERT_TRUE(connection.Send(GetRequest("/risk/score/" + known)));
  const std::optional<HttpAnswer> during = connection.ReadAnswer();
  ASSERT_TRUE(during.has_value()) << "no answer while the database was down";
  EXPECT_EQ(during->status, 503) << during->head << during->body;
  EXPECT_EQ(during->body, R"({"error":"risk store unavailable"})");

  ingest.Send(before_stop, ingest.users());
  constexpr char kHeld[] = "Unable to write to the store. Events held: ";
  const auto warned = [&] {
    return riskd.EventsLogFrom(log_at_stop).find(kHeld) != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(warned, seconds(10)))
      << "no warning of held events while the database was down" << Diagnostics(riskd);
  std::this_thread::sleep_until(stopped + seconds(10));
  ASSERT_TRUE(StartPostgres());

  WaitUntilConsumed(ingest, {&riskd}, seconds(180));
  if (HasFatalFailure()) return;
  ingest.ExpectStored();
  ingest.ExpectAnswered(kFirstPort);

  const std::string log = riskd.EventsLogFrom(log_at_stop);
  const size_t warnings = CountOf(log, kHeld);
  std::fprintf(stderr, "%zu warnings of held events\n", warnings);
  EXPECT_GE(warnings, 1u);
  EXPECT_LT(warnings, 100u) << "held events were warned of one by one";
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

}  // namespace
}  // namespace riskd::testing
