// The process's lifecycle, whole process against the real broker: SIGTERM
// shuts riskd down in order (what it read is applied, its offsets are
// committed, it leaves the group, exit 0), so a restart neither loses nor
// repeats an event; a broker that is down cannot hold the shutdown past its
// limit; SIGHUP after a rotation moves the records to a new events.log
// without losing, doubling or splitting one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker_control.h"
#include "tests/support/files.h"
#include "tests/support/group_offsets.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"
#include "tests/support/user_ingest.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;

constexpr char kGroup[] = "kafka_scanner_clients";
// The shutdown's own limit is 10 s; beyond that a test waits only so long
// as a loaded machine may add.
constexpr seconds kExitWait{25};

// Events "<prefix>-0" .. "<prefix>-<n-1>", each keyed by its id.
void SendEvents(const std::string& prefix, int first, int last) {
  TestProducer producer;
  for (int i = first; i < last; ++i) {
    const std::string id = prefix + "-" + std::to_string(i);
    producer.Send(R"({"user_id":")" + id + R"(","risk_level":)" + std::to_string(i % 10) + "}",
                  id);
  }
  producer.Flush(120000);
}

// How many "Message received" records each id of `prefix` has in `log`.
std::map<std::string, int> ReceivedById(const std::string& log, const std::string& prefix) {
  std::map<std::string, int> received;
  const std::string marker = "Message received: {" + prefix + "-";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t id_at = at + marker.size() - prefix.size() - 1;
    ++received[log.substr(id_at, log.find(' ', id_at) - id_at)];
  }
  return received;
}

// Ids received more than once, as text for a failure message.
std::string Repeated(const std::map<std::string, int>& received) {
  std::string repeated;
  for (const auto& [id, count] : received) {
    if (count > 1 && repeated.size() < 400) repeated += id + " x" + std::to_string(count) + " ";
  }
  return repeated;
}

TEST(Lifecycle, SigtermMidBurstAppliesAndCommitsWhatWasReadSoARestartLosesAndRepeatsNothing) {
  constexpr int kEvents = 30000;
  // At info: the "Message received" records are what the test counts.
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const int64_t before = SettledGroupEnd(riskd);
  const size_t log_start = riskd.EventsLog().size();
  const std::string prefix = FreshId("term");

  std::thread producing([&] { SendEvents(prefix, 0, kEvents); });
  ASSERT_TRUE(WaitUntil(
      [&] { return ReceivedById(riskd.EventsLogFrom(log_start), prefix).size() >= 2000; },
      seconds(120)));
  riskd.process().Signal(SIGTERM);
  EXPECT_EQ(riskd.process().Wait(kExitWait), 0) << riskd.process().Stderr();
  producing.join();

  const std::string first_run = riskd.EventsLogFrom(log_start);
  EXPECT_THAT(first_run, HasSubstr("Shutting down on SIGTERM"));
  EXPECT_THAT(first_run, HasSubstr("Shutdown complete in "));
  const std::map<std::string, int> applied = ReceivedById(first_run, prefix);
  std::fprintf(stderr, "applied before SIGTERM took effect: %zu of %d\n", applied.size(), kEvents);
  EXPECT_EQ(Repeated(applied), "");
  // Everything read was applied and committed, and nothing more.
  GroupOffsets group(kGroup);
  EXPECT_EQ(Sum(group.Committed()) - before, static_cast<int64_t>(applied.size()));

  riskd.Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReceivedById(riskd.EventsLogFrom(log_start), prefix).size() ==
               static_cast<size_t>(kEvents);
      },
      seconds(180)))
      << riskd.process().Stderr();
  riskd.process().Signal(SIGTERM);
  EXPECT_EQ(riskd.process().Wait(kExitWait), 0) << riskd.process().Stderr();

  const std::map<std::string, int> received = ReceivedById(riskd.EventsLogFrom(log_start), prefix);
  EXPECT_EQ(received.size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(Repeated(received), "") << "events applied twice across the restart";
  // The second shutdown committed up to the end of the topic before exit.
  EXPECT_EQ(Sum(group.Committed()), Sum(group.Ends()));
  // And every event reached the store: one row per id.
  EXPECT_EQ(QueryInteger(riskd.Path("data/local.db"),
                         "SELECT count(*) FROM users WHERE substr(user_id, 1, length(?1)) = ?1",
                         prefix + "-"),
            kEvents);
}

TEST(Lifecycle, SigtermWhileTheBrokerIsDownStillEndsWithinTheLimit) {
  BrokerRestorer restore_broker;
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const std::string id = FreshId("down");
  SendEvents(id, 0, 1);
  ASSERT_TRUE(riskd.WaitForLog("Message received: {" + id + "-0 ", seconds(120)));
  ASSERT_TRUE(KillBroker());

  riskd.process().Signal(SIGTERM);
  const std::optional<int> status = riskd.process().Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << "riskd still runs long after the shutdown's limit";
  // Nothing can be committed without a broker: an orderly record of what
  // was left, and status 1.
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(riskd.WaitForLog("Shutdown incomplete after ", seconds(1))) << riskd.EventsLog();

  // Back with the broker: the event sent before is stored, and a new one
  // is read and stored too.
  ASSERT_TRUE(StartBroker());
  riskd.Start();
  SendEvents(id, 1, 2);
  EXPECT_TRUE(riskd.WaitForLog("Message received: {" + id + "-1 ", seconds(120)));
  EXPECT_TRUE(WaitForLevel(riskd, id + "-0", 0));
  EXPECT_TRUE(WaitForLevel(riskd, id + "-1", 1));
}

// A request read before SIGTERM is still answered, though the store keeps
// it waiting for the whole busy timeout (another process holds the file
// locked for longer: the answer is 503), and with "Connection: close"; the
// process ends only after it.
TEST(Lifecycle, SigtermAnswersTheRequestsAlreadyRead) {
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  // What earlier tests left after the group's last commit is written first;
  // the lock waits for a write still under way rather than fail at once.
  ASSERT_TRUE(riskd.WaitForQuietLog()) << riskd.process().Stderr();
  const std::string db = riskd.Path("data/local.db");
  ProcessOptions lock;
  lock.argv = {"sqlite3", db};
  lock.stdin_text = ".timeout 5000\nBEGIN EXCLUSIVE;\n.shell sleep 12\nCOMMIT;\n";
  Subprocess holder(lock);
  ASSERT_TRUE(WaitUntil([&] { return ReadersLockedOut(db); }, seconds(5))) << holder.Stderr();

  RawHttpConnection connection(8080, seconds(20));
  ASSERT_TRUE(connection.Send(GetRequest("/risk/score/waiting")));
  // Time for the server to read the request; the lock holds it from there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  riskd.process().Signal(SIGTERM);

  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value()) << "the request was dropped by the shutdown" << Diagnostics(riskd);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(connection.ClosedByPeer());
  EXPECT_EQ(riskd.process().Wait(kExitWait), 0) << Diagnostics(riskd);
  EXPECT_TRUE(holder.Running()) << "the lock ended before the answer: the test shows nothing";
  holder.Kill();
}

TEST(Lifecycle, SighupAfterARotationMovesRecordsToANewEventsLogLosingNone) {
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  ASSERT_TRUE(riskd.WaitForQuietLog());
  const std::string prefix = FreshId("hup");
  constexpr int kEach = 300;

  // Before the rotation; between the rename and SIGHUP (still the old file);
  // after the reopen (the new file).
  SendEvents(prefix, 0, kEach);
  ASSERT_TRUE(riskd.WaitForLog("Message received: {" + prefix + "-" + std::to_string(kEach - 1) +
                               " "));
  ASSERT_EQ(std::rename(riskd.Path("events.log").c_str(), riskd.Path("events.log.1").c_str()), 0);
  SendEvents(prefix, kEach, 2 * kEach);
  riskd.process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return PathExists(riskd.Path("events.log")); }, seconds(10)));
  SendEvents(prefix, 2 * kEach, 3 * kEach);

  const auto all_logs = [&] {
    return ReadFile(riskd.Path("events.log.1")) + ReadFile(riskd.Path("events.log"));
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return ReceivedById(all_logs(), prefix).size() == static_cast<size_t>(3 * kEach); },
      seconds(120)));
  EXPECT_TRUE(riskd.process().Running());
  const std::map<std::string, int> after_reopen = ReceivedById(ReadFile(riskd.Path("events.log")), prefix);
  for (int i = 2 * kEach; i < 3 * kEach; ++i) {
    EXPECT_EQ(after_reopen.count(prefix + "-" + std::to_string(i)), 1u) << i;
  }
  EXPECT_EQ(Repeated(ReceivedById(all_logs(), prefix)), "");
  // Every record whole: one JSON object per line in both files.
  for (const std::string& name : {"events.log.1", "events.log"}) {
    for (const std::string& line : Lines(ReadFile(riskd.Path(name)))) {
      ASSERT_TRUE(line.starts_with("{\"file\":") && line.ends_with("}")) << name << ": " << line;
    }
  }
}

}  // namespace
}  // namespace riskd::testing
