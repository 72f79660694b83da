// riskd held to docs/openapi.yaml: schemathesis, from the contract tools'
// environment (testing/contract/venv.sh), generates requests for both query
// routes from the contract and checks each answer's status, Content-Type,
// headers and body against it. Meanwhile a client of its own asks for a
// user whose level keeps changing through the broker: every answer must be
// right, and the last level must be answered once the run ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

// Requests per route and phase; with schemathesis' own variations a few
// thousand in all.
constexpr char kMaxExamples[] = "1500";

std::string ContractVenv() {
  if (const char* venv = std::getenv("RISKD_VENV"); venv != nullptr && *venv != '\0') return venv;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache/riskd/venv";
}

std::string Record(const std::string& user, int level) {
  return R"({"user_id":")" + user + R"(","first_added":"2026-01-02T03:04:05Z",)" +
         R"("last_update":"2026-01-02T03:04:05Z","risk_level":)" + std::to_string(level) + "}";
}

void SendLevel(const std::string& user, int level) {
  TestProducer producer;
  producer.Send(R"({"user_id":")" + user + R"(","risk_level":)" + std::to_string(level) +
                    R"(,"timestamp":"2026-01-02T03:04:05Z"})",
                user);
  producer.Flush();
}

TEST(Contract, LiveRiskdAnswersAsTheContractSaysAndServesMeanwhile) {
  const std::string st = ContractVenv() + "/bin/st";
  if (!PathExists(st)) {
    GTEST_SKIP() << st << " is missing: run ./dev test, or testing/contract/venv.sh, to install "
                 << "the contract tools";
  }
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const std::string user = FreshId("contract");
  int level = 1;
  SendLevel(user, level);
  const auto answer = [&user] {
    RawHttpConnection connection;
    connection.Send(GetRequest("/risk/score/" + user));
    std::optional<HttpAnswer> got = connection.ReadAnswer();
    return got ? got->body : std::string("<no answer>");
  };
  ASSERT_TRUE(WaitUntil([&] { return answer() == Record(user, level); }, seconds(60)))
      << Diagnostics(riskd);

  ProcessOptions run;
  run.argv = {st,
              "--no-color",
              "--config-file",
              SourceDir() + "/testing/contract/schemathesis.toml",
              "run",
              SourceDir() + "/docs/openapi.yaml",
              "--url",
              "http://127.0.0.1:8080",
              // Nothing is created, so there is no state to walk through.
              "--phases",
              "examples,coverage,fuzzing",
              "--max-examples",
              kMaxExamples,
              "--seed",
              "33",
              "--workers",
              "2",
              "--max-redirects",
              "0",
              // An ASan build on a busy host: slow is not wrong here.
              "--request-timeout",
              "30",
              "--generation-database",
              "none"};
  run.cwd = riskd.dir();
  Subprocess schemathesis(run);

  // The other client: one kept-alive connection, the level raised now and
  // then; each answer is the level sent last or the one before it (the
  // newer one may still be on its way through the broker).
  RawHttpConnection watcher;
  int answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
  while (schemathesis.Running() && std::chrono::steady_clock::now() < deadline) {
    if (answered % 20 == 19) SendLevel(user, ++level);
    ASSERT_TRUE(watcher.Send(GetRequest("/risk/score/" + user)));
    const std::optional<HttpAnswer> got = watcher.ReadAnswer();
    ASSERT_TRUE(got.has_value()) << Diagnostics(riskd);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == Record(user, level) || got->body == Record(user, level - 1))
        << got->body;
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::optional<int> status = schemathesis.Wait(seconds(10));
  ASSERT_TRUE(status.has_value()) << "schemathesis still runs after 20 minutes";
  EXPECT_EQ(*status, 0) << schemathesis.Stdout() << schemathesis.Stderr();
  const std::string report = schemathesis.Stdout();
  const size_t summary = report.rfind("Test cases:");
  ASSERT_NE(summary, std::string::npos) << report;
  std::cout << report.substr(summary);  // how many requests were generated
  EXPECT_GT(answered, 10);

  EXPECT_TRUE(WaitUntil([&] { return answer() == Record(user, level); }, seconds(60)))
      << "the last level sent was not answered: " << answer();
  EXPECT_TRUE(riskd.process().Running());
  EXPECT_EQ(riskd.process().Stderr().find("http: panic"), std::string::npos)
      << riskd.process().Stderr();
}

}  // namespace
}  // namespace riskd::testing
