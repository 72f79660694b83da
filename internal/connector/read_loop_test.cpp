// The read loop against librdkafka's in-process mock cluster (plaintext, so
// only for what the TLS whole-process tests cannot show: exact offsets
// stored, and injected fatal errors).
#include "internal/connector/read_loop.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka_mock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/logs/logger.h"
#include "internal/metrics/consumer_progress.h"

namespace riskd::connector {
namespace {

// A mock cluster with the topic, hosted by a producer that also fills it.
class MockCluster {
 public:
  MockCluster() {
    // rd_kafka_new takes over `conf` when it succeeds, so it is not destroyed here.
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char error[256];
    // This property makes the handle start a mock cluster of its own, with one broker, which
    // rd_kafka_handle_mock_cluster then returns.
    rd_kafka_conf_set(conf, "test.mock.num.brokers", "1", error, sizeof error);
    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    // EXPECT rather than ASSERT: a fatal assertion returns from its function, which a constructor
    // does not allow.
    EXPECT_NE(producer_, nullptr) << error;
    rd_kafka_mock_cluster_t* cluster = rd_kafka_handle_mock_cluster(producer_);
    // Two partitions, each with one replica, as there is only one broker to hold it.
    rd_kafka_mock_topic_create(cluster, kTopic, 2, 1);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster);
  }
  ~MockCluster() {
    rd_kafka_flush(producer_, 5000);
    // The mock cluster belongs to the producer's handle and goes with it, so consumers must be
    // closed before this runs.
    rd_kafka_destroy(producer_);
  }

  // Produces one record and waits for its delivery, so that successive calls to one partition get
  // offsets 0, 1, 2 and so on. A nullopt value sends a record with a null value, which differs
  // from an empty string.
  void Send(int32_t partition, const std::optional<std::string>& value) {
    // The cast only satisfies the macro's void* parameter; with RD_KAFKA_MSG_F_COPY librdkafka
    // copies the bytes and does not write to them.
    void* payload = value ? const_cast<char*>(value->data()) : nullptr;
    const size_t length = value ? value->size() : 0;
    ASSERT_EQ(
        rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_PARTITION(partition),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_VALUE(payload, length), RD_KAFKA_V_END),
        RD_KAFKA_RESP_ERR_NO_ERROR);
    ASSERT_EQ(rd_kafka_flush(producer_, 5000), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // The service's properties, pointed at the mock cluster without TLS.
  std::vector<Property> ConsumerPropertiesForMock() const {
    std::vector<Property> properties;
    for (Property& p : ConsumerProperties("", "")) {
      // Matches the prefix only, so security.protocol stays in the list and is switched to
      // plaintext below.
      if (p.name.rfind("ssl.", 0) == 0) continue;
      if (p.name == "bootstrap.servers") p.value = bootstraps_;
      if (p.name == "security.protocol") p.value = "plaintext";
      properties.push_back(std::move(p));
    }
    return properties;
  }

 private:
  rd_kafka_t* producer_ = nullptr;
  std::string bootstraps_;
};

// Log records written while it lives, for the checks.
class CapturedLog {
 public:
  // An anonymous file in memory: the logger writes to its descriptor, nothing is left on disk, and
  // the kernel frees it after the last close.
  CapturedLog() : fd_(::memfd_create("log", 0)) {
    const int fds[] = {fd_};
    // Level debug, so that the checks do not miss a record because of its level.
    logs::ServiceLogger().SetDestinationsForTest(fds, logs::LogLevel::kDebug);
  }
  ~CapturedLog() { ::close(fd_); }
  std::string Text() const {
    // Seeking to the end yields the size and leaves the file position there, so later log records
    // still append. pread takes its own offset and does not move that position.
    std::string text(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    (void)!::pread(fd_, text.data(), text.size(), 0);
    return text;
  }

 private:
  int fd_;
};

// Runs the loop on the test's own thread against a fresh mock cluster for each test. SetUp starts
// only the cluster; the tests send what they need and then create the consumer, since some need
// properties of their own. Finished offsets flow from the tracker into the consumer's stored
// offsets, which CommittedAfterCommit commits and reads back from the broker.
class ReadLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_.emplace();
  }

  // The committed offset of a partition once what was stored is committed.
  int64_t CommittedAfterCommit(int32_t partition) {
    (void)rd_kafka_commit(consumer_->handle(), nullptr, /*async=*/0);
    // The commit above is synchronous and takes the stored offsets, as no list is passed. Its
    // result is ignored because having nothing new to commit is also reported as an error; the
    // broker's answer below is what counts.
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, kTopic, partition);
    EXPECT_EQ(rd_kafka_committed(consumer_->handle(), list, 5000), RD_KAFKA_RESP_ERR_NO_ERROR);
    // librdkafka fills in the offset in the list it was given. A partition without a commit shows
    // a negative value (RD_KAFKA_OFFSET_INVALID), so 0 is a real committed offset.
    const int64_t offset = list->elems[0].offset;
    rd_kafka_topic_partition_list_destroy(list);
    return offset;
  }

  void CreateConsumer() {
    Result<Consumer> created = Consumer::Create(cluster_->ConsumerPropertiesForMock());
    // ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(created.ok()) << created.status().text();
    consumer_.emplace(std::move(created.value()));
    consumer_->Subscribe(kTopic);
  }

  CapturedLog log_;
  // Members are destroyed in reverse order: the consumer goes while its brokers still run, and the
  // log outlives both.
  std::optional<MockCluster> cluster_;
  std::optional<Consumer> consumer_;
  std::vector<std::pair<int32_t, int64_t>> stored_;
  // The callback dereferences `consumer_`, so a test must create the consumer before the tracker
  // can store an offset.
  OffsetTracker tracker_{[this](int32_t partition, int64_t next) {
    stored_.emplace_back(partition, next);
    consumer_->StoreOffset(partition, next);
  }};
  // The tests fill and empty the queue on one thread, so a Put that had to wait would hang them;
  // at most two records are queued here.
  IntakeQueue queue_{16};
};

TEST_F(ReadLoopTest, QueuesDecodedRecordsAndCommitsOnlyFinishedOnes) {
  cluster_->Send(0, R"({"user_id":"a","risk_level":1,"timestamp":"t"})");  // offset 0
  cluster_->Send(0, "not json");                                           // offset 1
  cluster_->Send(0, std::nullopt);                                         // offset 2
  cluster_->Send(0, R"({"user_id":"b","risk_level":2})");                  // offset 3
  CreateConsumer();

  // Four turns for four records: a record that fails to decode uses up a turn just as a good one
  // does.
  readMessages(*consumer_, tracker_, queue_, 4);
  // Take hands out only the two decodable records, in read order; offsets 1 and 2 were never
  // queued.
  const structs::Message a = *queue_.Take();
  const structs::Message b = *queue_.Take();
  EXPECT_EQ(structs::TextForm(a), "{a 1 t}");
  EXPECT_EQ(a.partition, 0);
  EXPECT_EQ(a.offset, 0);
  // A missing timestamp decodes to empty text, hence the blank before the closing brace.
  EXPECT_EQ(structs::TextForm(b), "{b 2 }");
  EXPECT_EQ(b.offset, 3);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("There was an error converting the retrieved message to the relavant form: "
                      "invalid JSON at byte 0: invalid literal, expected 'null'"),
            std::string::npos)
      << text;
  // The record with the null value fails as empty input does, with a text of its own rather than
  // the syntax error of offset 1.
  EXPECT_NE(text.find("relavant form: unexpected end of JSON input"), std::string::npos) << text;

  // The two bad records are final at once, but "a" before them is not: the
  // commit must not pass it.
  EXPECT_EQ(CommittedAfterCommit(0), 0);
  // Finishing offset 0 joins it to 1 and 2, which are already final, so the commit jumps to 3, the
  // next offset to read. Finishing offset 3 then moves it to 4.
  tracker_.Finish(a.partition, a.offset);
  EXPECT_EQ(CommittedAfterCommit(0), 3);
  tracker_.Finish(b.partition, b.offset);
  EXPECT_EQ(CommittedAfterCommit(0), 4);
}

TEST_F(ReadLoopTest, FatalErrorIsLoggedAndReadingGoesOn) {
  CreateConsumer();
  // Raises the error in the client itself, so no broker has to misbehave. The text looked for
  // below has librdkafka's own "test_fatal_error: " before the injected reason.
  ASSERT_EQ(rd_kafka_test_fatal_error(consumer_->handle(), RD_KAFKA_RESP_ERR__FENCED, "injected"),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  // The error is the single turn: if it were not delivered as a read result, the call would wait
  // for a record that nobody sends.
  readMessages(*consumer_, tracker_, queue_, 1);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("There was an error retrieving the message from the Kafka Bus: Fatal error: "
                      "test_fatal_error: injected"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"level\":\"error\""), std::string::npos) << text;
}

// The consumer thread stops reading while the store holds the intake back;
// the statistics must go on meanwhile, or the lag stands still.
TEST_F(ReadLoopTest, StatisticsAreServedWhileNobodyReads) {
  cluster_->Send(0, R"({"user_id":"a","risk_level":1})");
  std::vector<Property> properties = cluster_->ConsumerPropertiesForMock();
  // Statistics every 100 ms, so that the wait below sees several reports well within its deadline.
  properties.push_back({"statistics.interval.ms", "100"});
  Result<Consumer> created = Consumer::Create(properties);
  ASSERT_TRUE(created.ok()) << created.status().text();
  consumer_.emplace(std::move(created.value()));
  consumer_->Subscribe(kTopic);
  // The first read also carries the consumer through joining the group; statistics about a
  // partition's end need that assignment.
  readMessages(*consumer_, tracker_, queue_, 1);  // assigned, and one record read

  // Five more records after the first put the partition's end at 6. From here on nothing calls
  // Read.
  for (int i = 0; i < 5; ++i) cluster_->Send(0, R"({"user_id":"b","risk_level":2})");
  const auto end_of_partition_0 = [] {
    for (const metrics::PartitionOffsets& p : metrics::Consumer().Take().partitions) {
      if (p.partition == 0) return p.high_watermark;
    }
    // Stands for a partition that has not been reported yet; it can equal no real end, so the wait
    // goes on.
    return int64_t{-1};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls rather than sleeping a fixed time: it ends as soon as the value arrives, and the check
  // after it gives the verdict if the 20 seconds run out.
  while (end_of_partition_0() != 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(end_of_partition_0(), 6);
}

TEST(ConsumerCreate, RefusedPropertyGivesLibrdkafkasText) {
  Result<Consumer> created = Consumer::Create({{"session.timeout.ms", "not a number"}});
  ASSERT_FALSE(created.ok());
  // The text must name the refused property, so that a configuration mistake can be found from the
  // message.
  EXPECT_NE(created.status().text().find("session.timeout.ms"), std::string::npos)
      << created.status().text();
}

TEST(ConsumerCreate, VersionTest) {
  // librdkafka packs its version as 0xMMmmrrxx, with ff in the last byte for a release: 0x010300FF
  // is 1.3.0, the lowest version accepted.
  EXPECT_TRUE(CheckLibraryVersion(0x010300FF, "1.3.0").ok());
  EXPECT_TRUE(CheckLibraryVersion(0x020002FF, "2.0.2").ok());
  EXPECT_EQ(
      CheckLibraryVersion(0x010200FF, "1.2.0").text(),
      "riskd requires librdkafka 1.3.0 or later: librdkafka version 1.2.0 (0x10200ff) detected");
}

TEST(ConsumerProperties, ThirteenAsText) {
  const std::vector<Property> properties = ConsumerProperties("kafka.example:9093", "secret");
  // Pins the count, so adding or dropping a property has to be a deliberate change here too.
  ASSERT_EQ(properties.size(), 13u);
  EXPECT_EQ(properties[0].name, "bootstrap.servers");
  EXPECT_EQ(properties[0].value, "kafka.example:9093");
}

}  // namespace
}  // namespace riskd::connector
