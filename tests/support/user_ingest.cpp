/*
 * Produces a predictable series of events per user and checks that the store and the HTTP answers
 * end at each user's last event. SendSteps records in end_ how far each partition must be read,
 * and WaitUntilConsumed waits for the group's commits to get there. ExpectStored and
 * ExpectAnswered come after that wait and compare with values worked out from user number and
 * step. The suffix from FreshId separates this ingest's rows from others in the same store.
 */
#include "tests/support/user_ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "tests/support/files.h"
#include "tests/support/postgres_control.h"
#include "tests/support/raw_http.h"
#include "tests/support/store_rows.h"
#include "tests/support/test_producer.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using Clock = std::chrono::steady_clock;

// convert_from turns the bytes of user_id into text, which LIKE and split_part below work on.
constexpr char kId[] = "convert_from(user_id, 'UTF8')";

}  // namespace

RiskdProcess::Options SharedStoreOptions(int port, const std::string& uri) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "database_url: \"" +
                        (uri.empty() ? PostgresUri() : uri) + "\"\n" +
                        "http_address: \"127.0.0.1:" + std::to_string(port) + "\"\n";
  options.http_port = port;
  return options;
}

// One step is one second: step 125 gives 00:02:05. Steps 0 to 3599 stay within the hour that the
// format can express.
std::string StepTimestamp(int step) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02dZ", step / 60, step % 60);
  return text;
}

UserIngest::UserIngest(const std::string& prefix, int users)
    : suffix_(FreshId(prefix)), users_(users) {}

// Both ranges exclude their end, so users 0 to 10 and steps 0 to 3 make 30 events.
void UserIngest::SendSteps(int first, int end, int first_step, int end_step) {
  TestProducer producer;
  for (int i = first; i < end; ++i) {
    for (int step = first_step; step < end_step; ++step) {
      producer.Send("{\"user_id\":\"" + User(i) + "\",\"risk_level\":" +
                        std::to_string(Level(i, step)) + ",\"timestamp\":\"" +
                        StepTimestamp(step) + "\"}",
                    User(i));
    }
  }
  // Positions are filled in by acknowledgements, so the flush has to come before they are read.
  producer.Flush(180000);
  for (const RecordPosition& position : producer.positions()) {
    // A partition seen for the first time starts at 0, and the maximum lets several SendSteps
    // calls add up. The end is the next offset to read: a last record at 41 gives 42.
    int64_t& partition_end = end_[position.partition];
    partition_end = std::max(partition_end, position.offset + 1);
  }
}

void UserIngest::ExpectStored(int last_step) const {
  EXPECT_EQ(Count(""), users_) << "rows of this ingest's users";
  // For a user id starting with "12-" and last step 5, the expected level is 12 % 7 * 100 + 5 =
  // 505.
  const std::string level = std::string("(split_part(") + kId + ", '-', 1)::int % 7) * 100 + " +
                            std::to_string(last_step);
  // Count appends this straight after its own WHERE condition, hence the leading AND.
  const std::string wrong = " AND (first_added <> '" + StepTimestamp(0) + "' OR last_update <> '" +
                            StepTimestamp(last_step) + "' OR risk_level <> " + level + ")";
  EXPECT_EQ(Count(wrong), 0) << "rows not at their user's last event";
}

void UserIngest::ExpectAnswered(int port, int last_step) const {
  constexpr int kRound = 200;
  RawHttpConnection connection(port, std::chrono::seconds(30));
  ASSERT_TRUE(connection.connected()) << "port " << port;
  int wrong = 0;
  // Requests are pipelined in rounds on one connection and the answers read in the order sent: 450
  // users make rounds of 200, 200 and 50.
  for (int first = 0; first < users_; first += kRound) {
    const int end = std::min(first + kRound, users_);
    std::string requests;
    for (int i = first; i < end; ++i) requests += GetRequest("/risk/score/" + User(i));
    ASSERT_TRUE(connection.Send(requests)) << "port " << port;
    for (int i = first; i < end; ++i) {
      const std::optional<HttpAnswer> answer = connection.ReadAnswer();
      ASSERT_TRUE(answer.has_value()) << "port " << port << ": no answer for " << User(i);
      const std::string expected = Record(i, last_step);
      // The counter rises for mismatches only. The first five are printed in full, and the rest
      // show up in the final count.
      if ((answer->status != 200 || answer->body != expected) && ++wrong <= 5) {
        ADD_FAILURE() << "port " << port << ": " << answer->status << " " << answer->body
                      << "\n  expected " << expected;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "port " << port << ": users not answered at their last event";
}

std::string UserIngest::Record(int i, int last_step) const {
  return "{\"user_id\":\"" + User(i) + "\",\"first_added\":\"" + StepTimestamp(0) +
         "\",\"last_update\":\"" + StepTimestamp(last_step) +
         "\",\"risk_level\":" + std::to_string(Level(i, last_step)) + "}";
}

int64_t UserIngest::Count(const std::string& condition) const {
  const std::optional<std::string> count =
      PostgresScalar(std::string("SELECT count(*) FROM users WHERE ") + kId + " LIKE '%-" +
                     suffix_ + "'" + condition);
  // A failed query gives -1, which no expected row count equals.
  return count ? std::stoll(*count) : -1;
}

void WaitUntilConsumed(const UserIngest& ingest, std::initializer_list<RiskdProcess*> instances,
                       std::chrono::milliseconds timeout) {
  GroupOffsets group(kRiskdGroup);
  const Clock::time_point start = Clock::now();
  const bool reached = WaitUntil([&] { return group.CommittedReach(ingest.end()); }, timeout);
  std::fprintf(stderr, "committed offsets reached the end after %.1f s\n",
               std::chrono::duration<double>(Clock::now() - start).count());
  std::string why;
  for (RiskdProcess* riskd : instances) {
    EXPECT_TRUE(riskd->WaitForQuietLog()) << Diagnostics(*riskd);
    if (!reached) why += Diagnostics(*riskd);
  }
  // This check comes last so that its message can carry the diagnostics of every instance. ASSERT
  // leaves this function only; the calling test goes on unless it checks for the failure.
  ASSERT_TRUE(reached) << "the group did not commit every event" << why;
}

int64_t SettledGroupEnd(RiskdProcess& riskd) {
  EXPECT_TRUE(riskd.WaitForQuietLog());
  GroupOffsets group(kRiskdGroup);
  int64_t end = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The end is read afresh on each try, so the value returned is the one last compared, also
        // after a timeout.
        end = Sum(group.Ends());
        return Sum(group.Committed()) == end;
      },
      std::chrono::seconds(60)))
      << "riskd did not commit up to the end of the topic while idle";
  return end;
}

bool StorePositionsReach(const std::string& db, const PartitionOffsets& end) {
  for (const auto& [partition, offset] : end) {
    const std::optional<int64_t> at = QueryInteger(
        db, "SELECT next_offset FROM positions WHERE kafka_partition = " +
                std::to_string(partition));
    // A partition without a stored position counts as not reached, while a position beyond the
    // wanted end is fine.
    if (!at || *at < offset) return false;
  }
  return true;
}

}  // namespace riskd::testing
