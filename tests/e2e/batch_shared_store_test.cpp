// POST /risk/scores on a shared PostgreSQL store, whole process: users sent
// through the test broker, then asked for in batches that must answer each
// id as the single route does (one statement per batch on that store).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/batch_request.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/user_ingest.h"

namespace riskd::testing {
namespace {

TEST(BatchSharedStore, AnswersEachIdAsTheSingleRoute) {
  RiskdProcess riskd(SharedStoreOptions(8080));
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  UserIngest ingest("batch-pg", 40);
  ingest.Send(0, ingest.users());
  WaitUntilConsumed(ingest, {&riskd}, std::chrono::seconds(120));

  std::vector<std::string> ids;
  std::vector<std::string> records;
  for (int i = ingest.users() - 1; i >= 0; --i) {
    ids.push_back(ingest.User(i));
    records.push_back(ingest.Record(i));
  }
  ids.push_back("never-seen-" + ingest.User(0));
  records.push_back(DefaultRecord(ids.back()));
  ids.push_back(ingest.User(3));
  records.push_back(ingest.Record(3));

  RawHttpConnection connection;
  ASSERT_TRUE(connection.Send(BatchRequest(BatchBody(ids))));
  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, BatchAnswer(records));
  ingest.ExpectAnswered(8080);  // and the single route agrees
}

}  // namespace
}  // namespace riskd::testing
