// riskd's bounds under an exhausting load, whole process against the test
// broker: idle HTTP connections that use up what descriptors the server
// may take leave the store and Kafka theirs, so no event is lost; and a
// reader of standard output that goes away ends neither the process nor
// its log in events.log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/proc_status.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/test_producer.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

struct Event {
  std::string user_id;
  int64_t level;
};

// Fresh users, one event each.
std::vector<Event> FreshEvents(const std::string& prefix, int count) {
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) events.push_back({FreshId(prefix), i % 10});
  return events;
}

void Send(const std::vector<Event>& events) {
  TestProducer producer;
  for (const Event& e : events) {
    producer.Send("{\"user_id\":\"" + e.user_id + "\",\"risk_level\":" + std::to_string(e.level) +
                      ",\"timestamp\":\"2024-05-01T10:00:00Z\"}",
                  e.user_id);
  }
  producer.Flush();
}

// Every event applied: its user has exactly one row, at its level.
void ExpectApplied(const RiskdProcess& riskd, const std::vector<Event>& events) {
  for (const Event& e : events) {
    EXPECT_TRUE(WaitForLevel(riskd, e.user_id, e.level)) << e.user_id << "\n" << riskd.EventsLog();
  }
}

// Idle keep-alive connections take every descriptor the HTTP server may
// have while events arrive. riskd starts with a soft limit of 256 and a
// hard one of 1024, raises the soft one and says so; it stops accepting at
// the reserve of 64 below that, the store and Kafka keep working, and every
// event is applied. Once the crowd leaves, the connection that waited in
// the listen queue is answered and new ones are served.
TEST(FaultsBounds, IdleConnectionsUsingUpDescriptorsLoseNoEvent) {
  constexpr uint64_t kLimit = 1024;
  constexpr uint64_t kReserve = 64;
  RiskdProcess::Options options;
  options.open_file_limit = DescriptorLimit{.soft = 256, .hard = kLimit};
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_TRUE(riskd.WaitForLog("\"msg\":\"Open file limit: 1024.\"")) << Diagnostics(riskd);
  // The consumer reads before the crowd comes, so the events sent during it
  // meet the fault and not the group's start.
  const std::vector<Event> before = FreshEvents("fd-before", 1);
  Send(before);
  ExpectApplied(riskd, before);

  std::vector<RawHttpConnection> crowd;
  std::optional<RawHttpConnection> waiting;
  std::string waiting_id;
  while (!waiting && crowd.size() <= kLimit) {
    const std::string id = "idle-" + std::to_string(crowd.size());
    RawHttpConnection connection(8080, seconds(2));
    ASSERT_TRUE(connection.connected()) << crowd.size() << " connections";
    ASSERT_TRUE(connection.Send(GetRequest("/risk/score/" + id)));
    if (connection.ReadAnswer().has_value()) {
      crowd.push_back(std::move(connection));
    } else {
      waiting.emplace(std::move(connection));
      waiting_id = id;
    }
  }
  ASSERT_TRUE(waiting.has_value()) << "riskd accepted " << crowd.size() << " connections";
  EXPECT_GT(crowd.size(), 256u) << "the soft limit was not raised";
  const size_t open = OpenDescriptors(riskd.process().pid());
  std::fprintf(stderr, "riskd stopped accepting at %zu connections, %zu descriptors open\n",
               crowd.size(), open);
  // The store and Kafka may hold a few of the reserve at any moment;
  // without it the connections would take every descriptor.
  EXPECT_LE(open, kLimit - kReserve / 2);
  EXPECT_TRUE(riskd.WaitForLog("HTTP connections wait: ")) << Diagnostics(riskd);

  const std::vector<Event> during = FreshEvents("fd-during", 100);
  Send(during);
  ExpectApplied(riskd, during);
  EXPECT_EQ(Count(riskd.EventsLog(), "\"level\":\"error\""), 0u) << Diagnostics(riskd);

  crowd.clear();
  std::optional<HttpAnswer> answer;
  for (int attempt = 0; attempt < 15 && !answer; ++attempt) answer = waiting->ReadAnswer();
  ASSERT_TRUE(answer.has_value()) << Diagnostics(riskd);
  EXPECT_EQ(answer->body, DefaultRecord(waiting_id));
  RawHttpConnection fresh;
  ASSERT_TRUE(fresh.Send(GetRequest("/risk/score/after-crowd")));
  const std::optional<HttpAnswer> after = fresh.ReadAnswer();
  ASSERT_TRUE(after.has_value()) << Diagnostics(riskd);
  EXPECT_EQ(after->body, DefaultRecord("after-crowd"));

  const std::vector<Event> later = FreshEvents("fd-after", 5);
  Send(later);
  ExpectApplied(riskd, later);
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// `riskd | head -c 100`: the reader of standard output takes 100 bytes and
// goes away. SIGPIPE is ignored, standard error gets one line, and the log
// goes on in events.log: every later event is applied and recorded there.
TEST(FaultsBounds, StandardOutputReaderGoneLeavesTheLogInEventsLog) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  RiskdProcess::Options options;
  options.stdout_fd = out[1];
  RiskdProcess riskd(options);
  ::close(out[1]);
  std::string head;
  char buffer[100];
  while (head.size() < sizeof buffer) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer - head.size());
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ASSERT_EQ(head.size(), 100u) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);

  const std::vector<Event> events = FreshEvents("stdout-gone", 20);
  Send(events);
  ExpectApplied(riskd, events);
  const std::string log = riskd.EventsLog();
  for (const Event& e : events) {
    EXPECT_NE(log.find("Message received: {" + e.user_id + " "), std::string::npos) << e.user_id;
  }
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
  EXPECT_EQ(Count(riskd.process().Stderr(), "Failed to write to log, Broken pipe"), 1u)
      << riskd.process().Stderr();
}

}  // namespace
}  // namespace riskd::testing
