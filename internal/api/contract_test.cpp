// docs/openapi.yaml, the contract of the query routes, quotes what the
// handlers answer: each error text, the limits, the default record.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/batch_request.h"
#include "internal/api/error_reply.h"
#include "internal/api/user_json.h"
#include "tests/support/files.h"

namespace riskd::api {
namespace {

// The text of a {"error":"..."} body.
std::string ErrorText(const Reply& reply) {
  const std::string prefix = R"({"error":")";
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(reply.body.rfind(prefix, 0), 0u) << reply.body;
  // The 2 drops the closing quote and brace. For "user_ids is missing" the body has 31 characters
  // and the prefix 10, which leaves 19.
  return reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - 2);
}

TEST(Contract, QuotesEveryErrorTextLimitAndTheDefaultRecord) {
  const std::string contract = testing::ReadFile(testing::SourceDir() + "/docs/openapi.yaml");
  ASSERT_FALSE(contract.empty());
  // Relies on the enumerators running from 0 to kBadBatchKinds - 1, so a new kind must raise that
  // count to be checked here.
  for (size_t kind = 0; kind < kBadBatchKinds; ++kind) {
    const Reply reply = RefuseBatch(static_cast<BadBatch>(kind));
    const std::string quoted = "\"" + std::to_string(reply.status) + "\":";
    EXPECT_NE(contract.find(quoted), std::string::npos) << quoted;
    // The contract writes a space after the colon, which the reply body does not have, so the text
    // is taken out and quoted anew.
    EXPECT_NE(contract.find("{\"error\": \"" + ErrorText(reply) + "\"}"), std::string::npos)
        << ErrorText(reply);
  }
  // Built with ErrorReply because StoreUnavailable would also count a failed read; the text has to
  // match the one used there.
  EXPECT_NE(contract.find("{\"error\": \"" + ErrorText(ErrorReply(503, "risk store unavailable")) +
                          "\"}"),
            std::string::npos);
  EXPECT_NE(contract.find("maxItems: " + std::to_string(kMaxBatchIds)), std::string::npos);
  EXPECT_NE(contract.find(std::to_string(kMaxBatchBodyBytes) + " bytes"), std::string::npos);
  EXPECT_NE(contract.find(std::string("const: \"") + kZeroTime + "\""), std::string::npos);
  EXPECT_NE(contract.find(std::string("\"first_added\": \"") + kZeroTime + "\""),
            std::string::npos);
}

// The prose that quotes the limits says what the code enforces.
TEST(Contract, DocsQuoteTheLimits) {
  // The prose writes the limits as "1,000" and "1 MiB", which cannot be built from the constants.
  // Pinning the values makes a changed limit fail here until the prose and these strings follow.
  ASSERT_EQ(kMaxBatchIds, 1000u);
  ASSERT_EQ(kMaxBatchBodyBytes, 1u << 20);
  const std::string api = testing::ReadFile(testing::SourceDir() + "/docs/api.md");
  // The line break is part of the match, so rewrapping that paragraph fails the test too.
  EXPECT_NE(api.find("At most 1,000 ids and\n1 MiB of body"), std::string::npos);
  const std::string readme = testing::ReadFile(testing::SourceDir() + "/README.md");
  EXPECT_NE(readme.find("(up to 1,000\nids;"), std::string::npos);
}

}  // namespace
}  // namespace riskd::api
