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
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kGroup[] = "kafka_scanner_clients";
constexpr int kFirstPort = 18081;
constexpr int kSecondPort = 18082;

RiskdProcess::Options InstanceOptions(int port) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "database_url: \"" + PostgresUri() +
                        "\"\n" + "http_address: \"127.0.0.1:" + std::to_string(port) + "\"\n";
  options.http_port = port;
  return options;
}

// A time that needs no conversion on its way back: the store answers it
// as sent. Steps sort as their times do.
std::string Timestamp(int step) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02dZ", step / 60, step % 60);
  return text;
}

bool CommittedReach(GroupOffsets& group, const PartitionOffsets& end) {
  const std::optional<PartitionOffsets> committed = group.Committed();
  if (!committed) return false;
  return std::all_of(end.begin(), end.end(), [&](const auto& partition_end) {
    const auto it = committed->find(partition_end.first);
    return it != committed->end() && it->second >= partition_end.second;
  });
}

std::string Diagnostics(RiskdProcess& riskd) {
  const std::string log = riskd.EventsLog();
  const std::string err = riskd.process().Stderr();
  return "\n" + riskd.dir() + " events.log (last 4000 bytes):\n" +
         log.substr(log.size() > 4000 ? log.size() - 4000 : 0) + "\nstderr (last 2000 bytes):\n" +
         err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
}

// The events of one test: `users` users, each sent kSteps events keyed by
// the user, so a user's events share a partition and are read in the order
// sent. User i's level at step s is s plus a number of its own, so no two
// neighbours end at the same level and a record answered for the wrong
// user or at an older step shows. A user's events are sent one after the
// other: wherever the ingest is cut, the events in flight include users'
// last ones, whose loss no later event would hide.
class ScaleIngest {
 public:
  ScaleIngest(const std::string& prefix, int users) : suffix_(FreshId(prefix)), users_(users) {}

  std::string User(int i) const { return std::to_string(i) + "-" + suffix_; }
  static int64_t Level(int i, int step) { return (i % 7) * 100 + step; }

  static constexpr int kSteps = 10;
  static constexpr int kLastStep = kSteps - 1;

  int users() const { return users_; }

  // Sends every event of users [first, end); the broker holds them all on
  // return.
  void Send(int first, int end) {
    TestProducer producer;
    for (int i = first; i < end; ++i) {
      for (int step = 0; step < kSteps; ++step) {
        producer.Send("{\"user_id\":\"" + User(i) + "\",\"risk_level\":" +
                          std::to_string(Level(i, step)) + ",\"timestamp\":\"" +
                          Timestamp(step) + "\"}",
                      User(i));
      }
    }
    producer.Flush(180000);
    for (const RecordPosition& position : producer.positions()) {
      int64_t& end = end_[position.partition];
      end = std::max(end, position.offset + 1);
    }
  }

  // For each partition, the offset after the last event sent.
  const PartitionOffsets& end() const { return end_; }

  // How many of this ingest's users have a row.
  int64_t Rows() const { return Count(""); }

  // One row per user, made by its first event and carrying its last.
  void ExpectStored() const {
    EXPECT_EQ(Count(""), users_) << "rows of this ingest's users";
    const std::string level = std::string("(split_part(") + kId + ", '-', 1)::int % 7) * 100 + " +
                              std::to_string(kLastStep);
    const std::string wrong = " AND (first_added <> '" + Timestamp(0) + "' OR last_update <> '" +
                              Timestamp(kLastStep) + "' OR risk_level <> " + level + ")";
    EXPECT_EQ(Count(wrong), 0) << "rows not at their user's last event";
  }

  // Asks the riskd at `port` for every user, on one kept-alive connection
  // with requests pipelined a round at a time, and expects each user's
  // record at its last event.
  void ExpectAnswered(int port) const {
    constexpr int kRound = 200;
    RawHttpConnection connection(port, seconds(30));
    ASSERT_TRUE(connection.connected()) << "port " << port;
    int wrong = 0;
    for (int first = 0; first < users_; first += kRound) {
      const int end = std::min(first + kRound, users_);
      std::string requests;
      for (int i = first; i < end; ++i) requests += GetRequest("/risk/score/" + User(i));
      ASSERT_TRUE(connection.Send(requests)) << "port " << port;
      for (int i = first; i < end; ++i) {
        const std::optional<HttpAnswer> answer = connection.ReadAnswer();
        ASSERT_TRUE(answer.has_value()) << "port " << port << ": no answer for " << User(i);
        const std::string expected = Record(i);
        if ((answer->status != 200 || answer->body != expected) && ++wrong <= 5) {
          ADD_FAILURE() << "port " << port << ": " << answer->status << " " << answer->body
                        << "\n  expected " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "port " << port << ": users not answered at their last event";
  }

  std::string Record(int i) const {
    return "{\"user_id\":\"" + User(i) + "\",\"first_added\":\"" + Timestamp(0) +
           "\",\"last_update\":\"" + Timestamp(kLastStep) +
           "\",\"risk_level\":" + std::to_string(Level(i, kLastStep)) + "}";
  }

 private:
  static constexpr char kId[] = "convert_from(user_id, 'UTF8')";

  // Rows of this ingest's users meeting `condition` ("" or " AND ...").
  int64_t Count(const std::string& condition) const {
    const std::optional<std::string> count = PostgresScalar(
        std::string("SELECT count(*) FROM users WHERE ") + kId + " LIKE '%-" + suffix_ + "'" +
        condition);
    return count ? std::stoll(*count) : -1;
  }

  std::string suffix_;
  int users_;
  PartitionOffsets end_;
};

// Waits until the group has committed every event of `ingest` (each is
// applied before its offset is committed) and the instances' logs have
// settled, so no write of theirs is still under way.
void WaitUntilConsumed(const ScaleIngest& ingest, std::initializer_list<RiskdProcess*> instances,
                       std::chrono::milliseconds timeout) {
  GroupOffsets group(kGroup);
  const Clock::time_point start = Clock::now();
  const bool reached = WaitUntil([&] { return CommittedReach(group, ingest.end()); }, timeout);
  std::fprintf(stderr, "committed offsets reached the end after %.1f s\n",
               std::chrono::duration<double>(Clock::now() - start).count());
  std::string why;
  for (RiskdProcess* riskd : instances) {
    EXPECT_TRUE(riskd->WaitForQuietLog()) << Diagnostics(*riskd);
    if (!reached) why += Diagnostics(*riskd);
  }
  ASSERT_TRUE(reached) << "the group did not commit every event" << why;
}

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
  ScaleIngest ingest("scale", 10000);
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

  ScaleIngest ingest("pgdown", 2000);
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
