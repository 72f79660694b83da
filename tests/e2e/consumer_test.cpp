// The consumer against the real test broker: events reach `users`, bad
// records are logged and dropped without stopping the ones behind them, no
// event is lost when riskd is killed, broker restarts are ridden out, and
// unusable TLS files stop riskd at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/json_string.h"
#include "tests/support/files.h"
#include "tests/support/group_offsets.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_producer.h"
#include "tests/support/topic_admin.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

std::string Quoted(const std::string& text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

std::string Event(const std::string& user_id, int64_t level, const std::string& timestamp) {
  return "{\"user_id\":" + Quoted(user_id) + ",\"risk_level\":" + std::to_string(level) +
         ",\"timestamp\":" + Quoted(timestamp) + "}";
}

// How a message text appears inside a record of events.log.
std::string InLog(const std::string& text) {
  const std::string quoted = Quoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

// The first line of events.log holding `needle`, or empty.
std::string LogLineWith(const RiskdProcess& riskd, const std::string& needle) {
  for (const std::string& line : Lines(riskd.EventsLog())) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

int RunBrokerScript(const std::string& script) {
  ProcessOptions options;
  options.argv = {SourceDir() + "/testing/kafka/" + script};
  std::string output;
  const int status = RunToEnd(options, std::chrono::minutes(3), &output);
  EXPECT_EQ(status, 0) << script << ": " << output;
  return status;
}

TEST(ConsumerE2E, EventsReachUsersAndLaterEventsUpdateThem) {
  RiskdProcess riskd;
  TestProducer producer;
  const std::string user = FreshId("user");
  producer.Send(Event(user, 3, "2020-06-01T10:00:00Z"), user);
  producer.Flush();

  ASSERT_TRUE(riskd.WaitForLog(InLog("Message received: {" + user + " 3 2020-06-01T10:00:00Z}"),
                               seconds(90)))
      << riskd.EventsLog() << riskd.process().Stderr();
  ASSERT_TRUE(WaitForLevel(riskd, user, 3));
  std::vector<StoredRow> rows = UserRows(riskd, user);
  EXPECT_EQ(rows[0].first_added, "2020-06-01T10:00:00Z");
  EXPECT_EQ(rows[0].last_update, "2020-06-01T10:00:00Z");
  EXPECT_TRUE(
      riskd.WaitForLog(InLog("User " + user + " does not exist in the database. Inserting.")));

  producer.Send(Event(user, -7, "2020-06-02T11:00:00Z"), user);
  producer.Flush();
  ASSERT_TRUE(WaitForLevel(riskd, user, -7));
  rows = UserRows(riskd, user);
  EXPECT_EQ(rows[0].first_added, "2020-06-01T10:00:00Z");
  EXPECT_EQ(rows[0].last_update, "2020-06-02T11:00:00Z");
  EXPECT_TRUE(riskd.WaitForLog(InLog("Message received: {" + user + " -7 2020-06-02T11:00:00Z}")));
  EXPECT_TRUE(riskd.WaitForLog(InLog("User " + user + " exists in the database. Updating.")));
  EXPECT_TRUE(riskd.process().Running());
}

TEST(ConsumerE2E, BadRecordsAreLoggedAndDroppedOddOnesAccepted) {
  const std::string s = FreshId("odd");
  const std::string trailing = R"({"user_id":"trail-)" + s + R"(","risk_level":1})";
  struct Dropped {
    std::optional<std::string> value;
    std::string error;
    std::string user_id;  // must get no row; empty: none named
  };
  const std::string wanted = "must be an integer in the signed 64-bit range, found ";
  const Dropped dropped[] = {
      {std::nullopt, "unexpected end of JSON input", ""},
      {"", "unexpected end of JSON input", ""},
      {"not json", "invalid JSON at byte 0: invalid literal, expected 'null'", ""},
      {trailing + " x",
       "invalid JSON at byte " + std::to_string(trailing.size() + 1) +
           ": unexpected 'x' after the top-level value",
       "trail-" + s},
      {R"([{"user_id":"array-)" + s + R"("}])", "the JSON value is an array, not an object",
       "array-" + s},
      {R"({"user_id":"quoted-)" + s + R"(","risk_level":"5"})",
       R"(value of "risk_level" )" + wanted + "a string", "quoted-" + s},
      {R"({"user_id":"fraction-)" + s + R"(","risk_level":5.0})",
       R"(value of "risk_level" )" + wanted + "a number with a fraction or an exponent",
       "fraction-" + s},
      {R"({"user_id":"exponent-)" + s + R"(","risk_level":1e2})",
       R"(value of "risk_level" )" + wanted + "a number with a fraction or an exponent",
       "exponent-" + s},
      {R"({"user_id":"range-)" + s + R"(","risk_level":9223372036854775808})",
       R"(value of "risk_level" )" + wanted + "an integer out of that range", "range-" + s},
  };
  struct Accepted {
    std::string value;
    std::string received;  // the pump's text form
    std::string user_id;
    int64_t level;
  };
  const std::string bad_utf8_id = "bad\xEF\xBF\xBD-" + s;
  const Accepted accepted[] = {
      {R"({"user_id":"max-)" + s + R"(","risk_level":9223372036854775807,"timestamp":"t"})",
       "{max-" + s + " 9223372036854775807 t}", "max-" + s, INT64_MAX},
      {R"({"user_id":"min-)" + s + R"(","risk_level":-9223372036854775808,"timestamp":"t"})",
       "{min-" + s + " -9223372036854775808 t}", "min-" + s, INT64_MIN},
      {R"({"USER_ID":"caps-)" + s + R"(","Risk_Level":4})", "{caps-" + s + " 4 }", "caps-" + s, 4},
      {R"({"user_id":"unknown-)" + s +
           R"(","extra":{"a":[1,"x",null]},"n":null,"big":1e999,"risk_level":2,"timestamp":"t"})",
       "{unknown-" + s + " 2 t}", "unknown-" + s, 2},
      {"{\"user_id\":\"bad\xFF-" + s + "\",\"risk_level\":1}", "{" + bad_utf8_id + " 1 }",
       bad_utf8_id, 1},
      {"null", "{ 0 }", "", 0},
      {"{}", "{ 0 }", "", 0},
  };

  RiskdProcess riskd;
  TestProducer producer;
  // One key: one partition, read in the order sent, bad and good mixed.
  const std::string key = "odd-" + s;
  for (size_t i = 0; i < std::size(dropped) || i < std::size(accepted); ++i) {
    if (i < std::size(dropped)) producer.Send(dropped[i].value, key);
    if (i < std::size(accepted)) producer.Send(accepted[i].value, key);
  }
  const std::string last = "last-" + s;
  producer.Send(Event(last, 1, "t"), key);
  producer.Flush();
  ASSERT_TRUE(WaitForLevel(riskd, last, 1)) << riskd.EventsLog() << riskd.process().Stderr();

  const std::string log = riskd.EventsLog();
  const std::string prefix =
      "There was an error converting the retrieved message to the relavant form: ";
  for (const Dropped& c : dropped) {
    const std::string line = LogLineWith(riskd, InLog(prefix + c.error));
    EXPECT_NE(line, "") << "no error logged for " << c.value.value_or("(no value)");
    EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
    if (!c.user_id.empty()) {
      EXPECT_EQ(UserRows(riskd, c.user_id).size(), 0u) << c.user_id;
      EXPECT_EQ(log.find(InLog("Message received: {" + c.user_id)), std::string::npos);
    }
  }
  EXPECT_EQ(Count(log, InLog(prefix + "unexpected end of JSON input")), 2u);
  for (const Accepted& c : accepted) {
    EXPECT_NE(log.find(InLog("Message received: " + c.received)), std::string::npos) << c.value;
    if (!c.user_id.empty()) {
      const std::vector<StoredRow> rows = UserRows(riskd, c.user_id);
      ASSERT_EQ(rows.size(), 1u) << c.value;
      EXPECT_EQ(rows[0].risk_level, c.level) << c.value;
    }
  }
  EXPECT_GE(Count(log, InLog("Message received: { 0 }")), 2u);
  EXPECT_FALSE(UserRows(riskd, "").empty());
  EXPECT_TRUE(riskd.process().Running());
}

// Offsets are committed only for events whose outcome is final, so a kill
// while the store is behind loses nothing: what was read but not yet written
// is read again by the next run. The kill comes right after an automatic
// commit lands while thousands of events wait for the store: a service that
// committed what it had merely read would lose those.
TEST(ConsumerE2E, NoEventLostWhenKilledMidBurst) {
  constexpr int kUsers = 80000;
  constexpr int kEventsPerUser = 2;
  constexpr int kEvents = kUsers * kEventsPerUser;
  const std::string s = FreshId("burst");
  std::vector<std::string> users;
  for (int u = 0; u < kUsers; ++u) users.push_back("u" + std::to_string(u) + "-" + s);

  GroupOffsets commits("kafka_scanner_clients");
  RiskdProcess riskd;
  {
    TestProducer producer;
    for (const std::string& user : users) {
      for (int n = 0; n < kEventsPerUser; ++n) {
        producer.Send(Event(user, n, "event-" + std::to_string(n)), user);
      }
    }
    producer.Flush();
  }
  // Once events flow, the next automatic commit lands within 5 s: long before
  // this burst is through.
  ASSERT_TRUE(riskd.WaitForLog(InLog("Message received: {u0-" + s + " "), seconds(90)))
      << Count(riskd.EventsLog(), "Message received: ") << " events received; "
      << riskd.process().Stderr();
  const int64_t before = Sum(commits.Committed());
  ASSERT_TRUE(WaitUntil([&] { return Sum(commits.Committed()) > before; }, seconds(20)));
  riskd.process().Kill();
  const std::string log = riskd.EventsLog();
  size_t at_kill = 0;
  for (int n = 0; n < kEventsPerUser; ++n) {
    at_kill += Count(log, InLog(s + " " + std::to_string(n) + " event-" + std::to_string(n) + "}"));
  }
  RecordProperty("events_received_before_kill", std::to_string(at_kill));
  ASSERT_LT(at_kill, static_cast<size_t>(kEvents)) << "the burst was over before the kill";

  riskd.Start();
  const auto final_rows = [&] {
    size_t final = 0;
    for (const auto& [user, rows] : RowsBySuffix(riskd.Path("data/local.db"), s)) {
      if (rows.size() == 1 && rows[0].risk_level == kEventsPerUser - 1) ++final;
    }
    return final;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(180);
  bool all_final = false;
  while (!all_final && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a full scan each time
    all_final = final_rows() == users.size();
  }
  EXPECT_TRUE(all_final) << final_rows() << " of " << users.size()
                         << " users hold their last event; killed after " << at_kill
                         << " events received";
  const auto rows = RowsBySuffix(riskd.Path("data/local.db"), s);
  for (const std::string& user : users) {
    const auto it = rows.find(user);
    ASSERT_NE(it, rows.end()) << user << " lost";
    ASSERT_EQ(it->second.size(), 1u) << user;
    EXPECT_EQ(it->second[0].first_added, "event-0") << user;
    EXPECT_EQ(it->second[0].last_update, "event-" + std::to_string(kEventsPerUser - 1)) << user;
  }
  // Every event now has its final outcome, so the commits catch up with the
  // end of the topic (and the tests after this one start from there).
  const int64_t end = Sum(commits.Ends());
  EXPECT_TRUE(WaitUntil([&] { return Sum(commits.Committed()) >= end; }, seconds(30)))
      << Sum(commits.Committed()) << " committed of " << end;
}

TEST(ConsumerE2E, RidesOutABrokerRestart) {
  RiskdProcess riskd;
  TestProducer producer;
  const std::string before = FreshId("before");
  producer.Send(Event(before, 1, "t"), before);
  producer.Flush();
  ASSERT_TRUE(WaitForLevel(riskd, before, 1)) << riskd.EventsLog() << riskd.process().Stderr();

  ASSERT_EQ(RunBrokerScript("stop.sh"), 0);
  EXPECT_TRUE(riskd.WaitForLog(
      InLog("There was an error retrieving the message from the Kafka Bus: "), seconds(60)));
  EXPECT_TRUE(riskd.process().Running());
  EXPECT_TRUE(PortAcceptsConnections(8080)) << "the HTTP endpoint stops with the broker";
  ASSERT_EQ(RunBrokerScript("start.sh"), 0);

  const std::string after = FreshId("after");
  TestProducer after_restart;
  after_restart.Send(Event(after, 2, "t"), after);
  after_restart.Flush();
  EXPECT_TRUE(WaitForLevel(riskd, after, 2, seconds(120))) << riskd.process().Stderr();
  EXPECT_TRUE(riskd.process().Running());
}

// Moves a file away for one test and puts it back whatever happens.
class MovedAside {
 public:
  explicit MovedAside(std::string path) : path_(std::move(path)), aside_(path_ + ".moved-by-test") {
    moved_ = std::rename(path_.c_str(), aside_.c_str()) == 0;
    EXPECT_TRUE(moved_) << path_;
  }
  ~MovedAside() {
    if (moved_) std::rename(aside_.c_str(), path_.c_str());
  }
  MovedAside(const MovedAside&) = delete;
  MovedAside& operator=(const MovedAside&) = delete;

 private:
  std::string path_;
  std::string aside_;
  bool moved_ = false;
};

void ExpectStartFailure(RiskdProcess& riskd, const std::string& librdkafka_text) {
  const std::optional<int> status = riskd.process().Wait(seconds(30));
  ASSERT_TRUE(status.has_value()) << "riskd still runs";
  EXPECT_EQ(*status, 2);
  EXPECT_NE(riskd.process().Stderr().find(librdkafka_text), std::string::npos)
      << riskd.process().Stderr();
}

// Partitions added to the topic while riskd runs are found by its next
// metadata refresh (every 10 s) and read at once: every event sent to them
// is applied well within a minute, where librdkafka's own refresh (every
// 5 minutes) left them unread.
TEST(ConsumerE2E, PartitionsAddedWhileRunningAreReadWithinAMinute) {
  RiskdProcess riskd;
  TopicRestorer restorer([&riskd] { riskd.process().Kill(); });
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  ASSERT_TRUE(riskd.WaitForQuietLog()) << riskd.process().Stderr();
  // The first event makes sure riskd holds the partitions before they grow.
  const std::string first = FreshId("grown");
  {
    TestProducer producer;
    producer.Send(Event(first, 1, "t"), first);
    producer.Flush();
  }
  ASSERT_TRUE(WaitForLevel(riskd, first, 1)) << riskd.EventsLog();

  TopicAdmin admin;
  ASSERT_EQ(admin.GrowTo(16), "");
  ASSERT_EQ(admin.Partitions(), 16);
  constexpr int kUsers = 400;
  const std::string suffix = FreshId("grown");
  int in_new_partitions = 0;
  {
    TestProducer producer;  // new: it learns of the 16 partitions at start
    for (int i = 0; i < kUsers; ++i) {
      const std::string user = "u" + std::to_string(i) + "-" + suffix;
      producer.Send(Event(user, 7, "t"), user);
    }
    producer.Flush();
    for (const RecordPosition& at : producer.positions()) in_new_partitions += at.partition >= 4;
  }
  ASSERT_GT(in_new_partitions, kUsers / 2) << "the keys did not spread over the new partitions";

  const auto applied = [&] {
    int count = 0;
    for (const auto& [user, rows] : RowsBySuffix(riskd.Path("data/local.db"), suffix)) {
      count += rows.size() == 1 && rows[0].risk_level == 7;
    }
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return applied() == kUsers; }, seconds(60)))
      << applied() << " of " << kUsers << " events applied, " << in_new_partitions
      << " of them in the new partitions";
  // And committed, in every partition, old and new.
  GroupOffsets group("kafka_scanner_clients");
  const auto all_committed = [&] {
    const std::optional<PartitionOffsets> ends = group.Ends();
    return ends && ends->size() == 16 && group.CommittedReach(*ends);
  };
  EXPECT_TRUE(WaitUntil(all_committed, seconds(60)));
}

// kafka_endpoint as a bootstrap list: the first broker named is down (its
// port refuses), the second is the test broker, named bare so that it takes
// kafka_port (not 9092, nor the port of the entry after it), the third is
// down too. riskd asks the next one and reads on.
TEST(ConsumerE2E, ABootstrapListWhoseFirstBrokerIsDownStillReads) {
  constexpr int kNobodyListens = 19099;
  constexpr int kNobodyListensEither = 19098;
  ASSERT_FALSE(PortAcceptsConnections(kNobodyListens));
  ASSERT_FALSE(PortAcceptsConnections(kNobodyListensEither));
  RiskdProcess::Options options;
  options.config_yaml = std::string("kafka_endpoint: \"") + kBrokerHost + ":" +
                        std::to_string(kNobodyListens) + ", " + kBrokerHost + "," + kBrokerHost +
                        ":" + std::to_string(kNobodyListensEither) +
                        "\"\nkafka_port: " + std::to_string(kBrokerSslPort) +
                        "\nssl_key_password: \"" + kClientKeyPassphrase +
                        "\"\nlog_level: \"info\"\n";
  RiskdProcess riskd(options);
  TestProducer producer;
  const std::string user = FreshId("bootstrap");
  producer.Send(Event(user, 5, "2020-06-01T10:00:00Z"), user);
  producer.Flush();
  ASSERT_TRUE(WaitForLevel(riskd, user, 5)) << Diagnostics(riskd);
  EXPECT_TRUE(riskd.process().Running());
}

// The topic is not on the broker (riskd never creates it): riskd runs, says
// so in a warning record (once a minute) and on /readyz, and once the topic
// is made reads its events without a restart.
TEST(ConsumerE2E, AMissingTopicIsReportedUntilMadeAndThenRead) {
  constexpr int kOpsPort = 9464;
  constexpr int kPartitions = 4;  // what the other tests expect
  TopicAdmin admin;
  ASSERT_EQ(admin.Delete(), "");
  RiskdProcess::Options options;
  options.config_yaml =
      RiskdProcess::DefaultConfig() + "ops_address: \"127.0.0.1:" + std::to_string(kOpsPort) + "\"\n";
  RiskdProcess riskd(options);
  const auto readyz = [&] {
    RawHttpConnection ops(kOpsPort);
    std::optional<HttpAnswer> answer;
    if (ops.connected() && ops.Send(GetRequest("/readyz"))) answer = ops.ReadAnswer();
    return answer ? answer->body : "";
  };
  const bool warned = riskd.WaitForLog(
      R"("level":"warning","msg":"topic ENTITY_RISK_LEVEL does not exist on the broker; )"
      R"(waiting for it")",
      seconds(60));
  std::string body = readyz();
  const std::string restored = admin.Create(kPartitions);
  ASSERT_EQ(restored, "") << "the topic is gone for the tests after this one";
  ASSERT_TRUE(warned) << Diagnostics(riskd);
  EXPECT_NE(body.find(R"("missing":["topic",)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("topic":"ENTITY_RISK_LEVEL")"), std::string::npos) << body;

  TestProducer producer;
  const std::string user = FreshId("topic");
  producer.Send(Event(user, 6, "2020-06-01T10:00:00Z"), user);
  producer.Flush();
  ASSERT_TRUE(WaitForLevel(riskd, user, 6, seconds(120))) << Diagnostics(riskd);
  EXPECT_TRUE(WaitUntil([&] { return readyz().find("topic") == std::string::npos; }, seconds(30)))
      << readyz();
  EXPECT_TRUE(riskd.WaitForLog("topic ENTITY_RISK_LEVEL exists on the broker now."));
}

TEST(ConsumerE2E, MissingClientKeyEndsStartWithStatus2) {
  MovedAside key("/certs/client.key");
  RiskdProcess riskd;
  ExpectStartFailure(riskd, "ssl.key.location failed: ");
}

TEST(ConsumerE2E, WrongKeyPassphraseEndsStartWithStatus2) {
  RiskdProcess::Options options;
  options.config_yaml = std::string("kafka_endpoint: \"") + kBrokerHost +
                        "\"\nkafka_port: " + std::to_string(kBrokerSslPort) +
                        "\nssl_key_password: \"not-the-pass-phrase\"\nlog_level: \"info\"\n";
  RiskdProcess riskd(options);
  ExpectStartFailure(riskd, "ssl.key.location failed: ");
}

}  // namespace
}  // namespace riskd::testing
