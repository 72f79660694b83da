/*
 * Sends requests through the routes over a real Exposition and reads the answers back from the
 * text. Get notes the route that came with each answer, and Scrape is a Get of /metrics. The
 * metric cells and the consumer progress are process-wide and outlive each fixture, so the tests
 * compare against an earlier scrape or put back what they set.
 */
#include "internal/ops/ops_routes.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <variant>

#include "internal/metrics/service_metrics.h"

namespace riskd::ops {
namespace {

using metrics::HttpRoute;

// The sample's value, or -1 when the scrape has no such line.
double Sample(const std::string& scrape, const std::string& series) {
  // The newline before and the space after pin the whole series name, so neither a longer name nor
  // a comment line matches.
  const size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips that newline and space; stod then stops at the end of the line.
  return std::stod(scrape.substr(at + series.size() + 2));
}

class OpsRoutesTest : public ::testing::Test {
 protected:
  rest::Response Get(std::string_view path, std::string_view method = "GET") {
    rest::RequestTarget target;
    target.path = std::string(path);
    rest::Routed routed = routes_.Route(method, target);
    last_route_ = routed.route;
    // Throws, and so fails the test, if the route decided on anything but an immediate response.
    return std::get<rest::Response>(routed.decision);
  }
  std::string Scrape() { return Get("/metrics").body; }

  // The callbacks below read this member at each call, so a test can change it between two
  // requests. It is declared before exposition_ and routes_, which use it and so are destroyed
  // first.
  Readiness readiness_{.store_usable = true, .partitions = 2, .lag = 0};
  Exposition exposition_{{.writer_queue_depth = [] { return size_t{7}; },
                          .events_held = [] { return size_t{9}; },
                          .readiness = [this] { return readiness_; }}};
  OpsRoutes routes_{exposition_, [this] { return readiness_; }};
  HttpRoute last_route_ = HttpRoute::kOther;
};

TEST_F(OpsRoutesTest, EachScrapeCarriesWhatTheCellsGainedSinceTheLast) {
  metrics::ServiceMetrics& cells = metrics::Service();
  // Other code in this process may have counted already, so only gains over this first scrape are
  // checked.
  const std::string before = Scrape();
  const double read = Sample(before, "riskd_kafka_records_read_total");
  const double inserted = Sample(before, R"(riskd_store_events_applied_total{outcome="inserted"})");
  const double groups = Sample(before, "riskd_store_group_size_count");
  const double sizes = Sample(before, "riskd_store_group_size_sum");
  // Sample gives -1 for a missing series, which would make the sums below meaningless.
  ASSERT_GE(read, 0);

  cells.ingest.records_read.Add(3);
  cells.store.inserted.Add(2);
  cells.store.group_size.Observe(5);
  cells.store.group_size.Observe(4096);
  // No route here answers 418, so this series starts from nothing and must read exactly 1.
  cells.http.CountAnswer(HttpRoute::kReadyz, 418);
  std::string after = Scrape();
  EXPECT_EQ(Sample(after, "riskd_kafka_records_read_total"), read + 3);
  EXPECT_EQ(Sample(after, R"(riskd_store_events_applied_total{outcome="inserted"})"),
            inserted + 2);
  EXPECT_EQ(Sample(after, "riskd_store_group_size_count"), groups + 2);
  // The two observed sizes add up to 5 + 4096 = 4101.
  EXPECT_EQ(Sample(after, "riskd_store_group_size_sum"), sizes + 4101);
  EXPECT_EQ(Sample(after, R"(riskd_http_requests_total{code="418",route="/readyz"})"), 1);
  EXPECT_EQ(Sample(after, "riskd_store_writer_queue_depth"), 7);
  EXPECT_EQ(Sample(after, "riskd_store_events_held"), 9);
  EXPECT_EQ(Sample(after, "riskd_ready"), 1);

  // Nothing gained: nothing added twice.
  after = Scrape();
  EXPECT_EQ(Sample(after, "riskd_kafka_records_read_total"), read + 3);
  EXPECT_EQ(Sample(after, "riskd_store_group_size_count"), groups + 2);
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 0);
  // 1.5e9 seconds falls in 2017, so a start time counted from boot instead of the epoch would
  // fail.
  EXPECT_GT(Sample(after, "process_start_time_seconds"), 1.5e9);
}

TEST_F(OpsRoutesTest, HeldPartitionsAreShownWhileHeldAndOnlyWhereKnown) {
  metrics::Consumer().SetAssignment({0, 5});
  metrics::Consumer().SetOffsets(
      {{.partition = 0, .position = 40, .high_watermark = 50, .committed = 30, .stored = 38},
       {.partition = 5, .committed = 9}});
  std::string scrape = Scrape();
  EXPECT_EQ(Sample(scrape, R"(riskd_kafka_partition_position{partition="0"})"), 40);
  EXPECT_EQ(Sample(scrape, R"(riskd_kafka_partition_high_watermark{partition="0"})"), 50);
  EXPECT_EQ(Sample(scrape, R"(riskd_kafka_partition_committed_offset{partition="0"})"), 30);
  // Lag runs from the stored offset: 50 - 38 = 12. Counting from the committed offset would give
  // 20, from the position 10.
  EXPECT_EQ(Sample(scrape, R"(riskd_kafka_partition_lag{partition="0"})"), 12);
  EXPECT_EQ(Sample(scrape, R"(riskd_kafka_partition_committed_offset{partition="5"})"), 9);
  // Partition 5 has no high watermark, so its lag is not known and the line must be absent, which
  // Sample reports as -1.
  EXPECT_EQ(Sample(scrape, R"(riskd_kafka_partition_lag{partition="5"})"), -1);
  EXPECT_EQ(Sample(scrape, "riskd_kafka_assigned_partitions"), 2);

  metrics::Consumer().SetAssignment({5});
  scrape = Scrape();
  // A partition given up must vanish from the scrape rather than stay at its last value.
  EXPECT_EQ(Sample(scrape, R"(riskd_kafka_partition_position{partition="0"})"), -1);
  EXPECT_EQ(Sample(scrape, "riskd_kafka_assigned_partitions"), 1);
  // Leaves the shared consumer progress holding nothing for whichever test runs next.
  metrics::Consumer().SetAssignment({});
}

TEST_F(OpsRoutesTest, AnswersByPathAndMethod) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    HttpRoute route;
  };
  // A refused method keeps the route of its path, while a trailing slash is already another path:
  // matching is exact.
  const Case cases[] = {
      {"GET", "/metrics", 200, HttpRoute::kMetrics},
      {"GET", "/healthz", 200, HttpRoute::kHealthz},
      {"GET", "/readyz", 200, HttpRoute::kReadyz},
      {"POST", "/metrics", 405, HttpRoute::kMetrics},
      {"DELETE", "/readyz", 405, HttpRoute::kReadyz},
      {"GET", "/metrics/", 404, HttpRoute::kOther},
      {"GET", "/risk/score/u1", 404, HttpRoute::kOther},
      {"GET", "/", 404, HttpRoute::kOther},
  };
  for (const Case& c : cases) {
    const rest::Response r = Get(c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(last_route_, c.route) << c.method << " " << c.path;
  }
  const rest::Response metrics = Get("/metrics");
  ASSERT_FALSE(metrics.headers.empty());
  // Relies on Content-Type being the first header the routes add.
  EXPECT_EQ(metrics.headers[0].value, Exposition::kContentType);
}

TEST_F(OpsRoutesTest, ReadyzIs503WithTheMissingConditionUntilReady) {
  // Lag 0 is within the default bound of 1000, so the assignment is the one condition missing.
  readiness_ = Readiness{.store_usable = true, .partitions = 0, .lag = 0};
  rest::Response r = Get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"ready":false,"missing":["assignment"],"lag":0,"max_lag":1000})");
  EXPECT_EQ(Sample(Scrape(), "riskd_ready"), 0);
  readiness_.partitions = 1;
  EXPECT_EQ(Get("/readyz").status, 200);
  EXPECT_EQ(Get("/healthz").status, 200);
}

}  // namespace
}  // namespace riskd::ops
