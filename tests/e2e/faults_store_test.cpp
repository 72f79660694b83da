// The store and the log under faults of the file system, whole process: the
// database held under an exclusive lock by another process, ./data on a
// tiny file system that fills up, and events.log on a full one. riskd must
// stay up and answer HTTP, log every failure, drop only the events whose
// writes failed, and work normally again once the fault is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"
#include "tests/support/tmpfs_mount.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Ids and timestamps here need no JSON escaping.
std::string Event(const std::string& user_id, int64_t level, const std::string& timestamp) {
  return "{\"user_id\":\"" + user_id + "\",\"risk_level\":" + std::to_string(level) +
         ",\"timestamp\":\"" + timestamp + "\"}";
}

void SendEvents(const std::vector<std::pair<std::string, int64_t>>& events) {
  TestProducer producer;
  for (const auto& [user, level] : events) {
    producer.Send(Event(user, level, "t" + std::to_string(level)), user);
  }
  producer.Flush();
}

std::optional<HttpAnswer> Get(const std::string& target,
                              std::chrono::milliseconds timeout = seconds(10)) {
  RawHttpConnection connection(8080, timeout);
  if (!connection.connected() || !connection.Send(GetRequest(target))) return std::nullopt;
  return connection.ReadAnswer();
}

std::string Diagnostics(RiskdProcess& riskd) {
  const std::string log = riskd.EventsLog();
  return "\nevents.log (last 6000 bytes):\n" +
         log.substr(log.size() > 6000 ? log.size() - 6000 : 0) + "\nstderr:\n" +
         riskd.process().Stderr();
}

// Another process (the sqlite3 shell) holds the file under an exclusive
// lock for 10 s, twice the store's busy timeout. The event that meets the
// lock cannot even learn whether its user has a row: it is a failed write,
// logged, and must not become a second row of its user. HTTP answers the
// default record meanwhile; the event behind it and those after the lock
// are applied.
TEST(FaultsStore, ExclusiveLockFor10sFailsTheWriteItMeetsAndServiceGoesOn) {
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::string known = FreshId("known");
  const std::string fresh = FreshId("fresh");
  SendEvents({{known, 1}});
  ASSERT_TRUE(WaitForLevel(riskd, known, 1)) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  const std::string db = riskd.Path("data/local.db");
  ProcessOptions lock;
  lock.argv = {"sqlite3", db};
  lock.stdin_text = "BEGIN EXCLUSIVE;\n.shell sleep 10\nCOMMIT;\n";
  Subprocess holder(lock);
  ASSERT_TRUE(WaitUntil([&] { return ReadersLockedOut(db); }, seconds(5))) << holder.Stderr();
  const Clock::time_point locked_at = Clock::now();

  // One after the other: events of different users may be read in any
  // order, and the one that meets the lock must be known's.
  SendEvents({{known, 2}});
  ASSERT_TRUE(riskd.WaitForLog("Message received: {" + known + " 2 t2}", seconds(10)))
      << Diagnostics(riskd);
  // The write must meet the lock with more than its busy timeout left.
  ASSERT_LT(Clock::now() - locked_at, seconds(4)) << "the event came too late to meet the lock";
  SendEvents({{fresh, 5}});

  // Requests that need no store are answered at once; the one that does
  // waits out the busy timeout and gets the default record.
  std::future<std::optional<HttpAnswer>> during =
      std::async(std::launch::async, [&] { return Get("/risk/score/" + known); });
  // Two connections: one on each I/O thread where there are two.
  for (int i = 0; i < 2; ++i) {
    const std::optional<HttpAnswer> not_found = Get("/elsewhere", seconds(2));
    ASSERT_TRUE(not_found.has_value()) << "an answer without the store waited for the lock";
    EXPECT_EQ(not_found->status, 404);
  }
  const std::optional<HttpAnswer> answer = during.get();
  ASSERT_TRUE(answer.has_value()) << Diagnostics(riskd);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, DefaultRecord(known));
  EXPECT_LT(Clock::now() - locked_at, seconds(10)) << "the answer waited for the lock's end";

  ASSERT_EQ(holder.Wait(seconds(20)), 0) << holder.Stderr();
  SendEvents({{known, 3}});
  EXPECT_TRUE(WaitForLevel(riskd, fresh, 5)) << Diagnostics(riskd);
  EXPECT_TRUE(WaitForLevel(riskd, known, 3)) << Diagnostics(riskd);
  const std::vector<StoredRow> rows = UserRows(riskd, known);
  ASSERT_EQ(rows.size(), 1u) << "the event that met the lock doubled its user's row";
  EXPECT_EQ(rows[0].first_added, "t1");
  EXPECT_EQ(rows[0].last_update, "t3");

  const std::string log = riskd.EventsLog();
  EXPECT_NE(log.find("There was an issue executing the query for counting rows. The error was: "
                     "database is locked"),
            std::string::npos)
      << Diagnostics(riskd);
  EXPECT_EQ(Count(log, "user risk level. Error was: database is locked"), 1u)
      << "one failed write expected, for the event that met the lock" << Diagnostics(riskd);
  const std::optional<HttpAnswer> after = Get("/risk/score/" + known);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->body.find("\"risk_level\":3"), std::string::npos) << after->body;
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// ./data is a tmpfs of 512 KiB that runs full. Every event written meanwhile
// is either applied or logged as a failed write, reads still answer, and
// once space is free again events are applied to a sound file.
TEST(FaultsStore, FullDataFileSystemFailsWritesThenRecovers) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  TmpfsMount data(riskd.Path("data"), 512 << 10);
  if (!data.mounted()) GTEST_SKIP() << data.error();
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::string before = FreshId("before-full");
  SendEvents({{before, 1}});
  ASSERT_TRUE(WaitForLevel(riskd, before, 1)) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  ASSERT_GT(data.Fill(), 0u);
  // Long ids, so the rows need new pages whatever room the file still has.
  const std::string pad(400, 'p');
  std::vector<std::pair<std::string, int64_t>> during;
  for (int i = 0; i < 20; ++i) during.push_back({FreshId("full-" + pad), 7});
  during.push_back({before, 2});
  SendEvents(during);
  const auto failed_writes = [&] {
    const std::string log = riskd.EventsLog();
    return Count(log, "Unable to insert user risk level. Error was: ") +
           Count(log, "Unable to update user risk level. Error was: ");
  };
  const auto applied = [&] {
    size_t count = 0;
    for (const auto& [user, level] : during) {
      const std::vector<StoredRow> rows = UserRows(riskd, user);
      count += rows.size() == 1 && rows[0].risk_level == level;
    }
    return count;
  };
  // Each event of the batch ends applied or logged as failed: none vanishes.
  EXPECT_TRUE(WaitUntil([&] { return applied() + failed_writes() == during.size(); }, seconds(90)))
      << applied() << " applied, " << failed_writes() << " failed of " << during.size()
      << Diagnostics(riskd);
  EXPECT_GT(failed_writes(), 0u) << "nothing failed on a full file system" << Diagnostics(riskd);
  EXPECT_NE(riskd.EventsLog().find("database or disk is full"), std::string::npos)
      << Diagnostics(riskd);
  const std::optional<HttpAnswer> read = Get("/risk/score/" + before);
  ASSERT_TRUE(read.has_value()) << Diagnostics(riskd);
  EXPECT_EQ(read->status, 200);
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);

  data.Free();
  const std::string after = FreshId("after-full-" + pad);
  SendEvents({{after, 9}, {before, 3}});
  EXPECT_TRUE(WaitForLevel(riskd, after, 9)) << Diagnostics(riskd);
  EXPECT_TRUE(WaitForLevel(riskd, before, 3)) << Diagnostics(riskd);
  EXPECT_EQ(IntegrityCheck(riskd.Path("data/local.db")), "ok");
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// events.log lives on a full file system: each record the file refuses
// gives the logger's failure line on standard error (and, as the logger
// promises, is not repeated on standard output), while events are still
// applied and requests answered. Freed space brings the records back.
TEST(FaultsStore, FullLogFileSystemReportsOnStderrAndServiceGoesOn) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  ASSERT_EQ(::mkdir(riskd.Path("logfs").c_str(), 0755), 0);
  TmpfsMount logfs(riskd.Path("logfs"), 64 << 10);
  if (!logfs.mounted()) GTEST_SKIP() << logfs.error();
  ASSERT_EQ(::symlink(riskd.Path("logfs/events.log").c_str(), riskd.Path("events.log").c_str()), 0);
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  ASSERT_GT(logfs.Fill(), 0u);
  // Enough records to run past the file's last partly used page.
  std::vector<std::pair<std::string, int64_t>> during;
  for (int i = 0; i < 20; ++i) during.push_back({FreshId("logfull"), i});
  SendEvents(during);
  for (const auto& [user, level] : during) {
    EXPECT_TRUE(WaitForLevel(riskd, user, level)) << user << Diagnostics(riskd);
  }
  const std::string err = riskd.process().Stderr();
  const size_t failures = Count(err, "Failed to write to log, ");
  EXPECT_GT(failures, 0u) << err;
  EXPECT_EQ(failures, Count(err, "Failed to write to log, No space left on device\n") +
                          Count(err, "Failed to write to log, short write\n"))
      << err;
  const std::string last = during.back().first;
  EXPECT_EQ(riskd.EventsLog().find("Message received: {" + last), std::string::npos)
      << "a record reached the full file system";
  EXPECT_EQ(riskd.process().Stdout().find("Message received: {" + last), std::string::npos)
      << "standard output got a record the file lost";
  const std::optional<HttpAnswer> read = Get("/risk/score/" + last);
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->body.find("\"risk_level\":19"), std::string::npos) << read->body;
  EXPECT_TRUE(riskd.process().Running());

  logfs.Free();
  const std::string after = FreshId("logfree");
  SendEvents({{after, 4}});
  EXPECT_TRUE(riskd.WaitForLog("Message received: {" + after + " 4 t4}")) << Diagnostics(riskd);
  EXPECT_TRUE(riskd.process().Running());
}

}  // namespace
}  // namespace riskd::testing
