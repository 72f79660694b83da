/*
 * Checks the `replica` key from its text to its effect on the consumer's properties. One test runs
 * ParseReadMode over accepted and refused texts, with and without a shared store; the other
 * compares the auto-commit property between the two modes.
 */
#include "internal/connector/read_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/connector/consumer.h"

namespace riskd::connector {
namespace {

TEST(ReadModeTest, TakesTrueOrFalseInAnyCaseAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool shared_store;
    std::optional<ReadMode> mode;  // nullopt: refused
  };
  // "FALSE" with a shared store passes, as only replica mode conflicts with one; "true" is the
  // same text accepted without it and refused with it.
  const Case cases[] = {
      {"", false, ReadMode::kGroup},          {"false", false, ReadMode::kGroup},
      {"FALSE", true, ReadMode::kGroup},      {"true", false, ReadMode::kReplica},
      {"True", false, ReadMode::kReplica},    {"yes", false, std::nullopt},
      {"1", false, std::nullopt},             {"true ", false, std::nullopt},
      {"true", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<ReadMode> parsed = ParseReadMode(c.text, c.shared_store);
    // ASSERT, because value() below may only be read when parsing succeeded.
    ASSERT_EQ(parsed.ok(), c.mode.has_value()) << '"' << c.text << '"' << c.shared_store;
    if (c.mode) {
      EXPECT_EQ(parsed.value(), *c.mode) << c.text;
    }
  }
  EXPECT_EQ(ParseReadMode("yes", false).status().text(), "replica yes: not true or false");
  EXPECT_NE(ParseReadMode("true", true).status().text().find("cannot be used with database_url"),
            std::string::npos);
}

TEST(ReadModeTest, AReplicaNeverCommitsUnderTheGroup) {
  const auto auto_commit = [](ReadMode mode) {
    for (const Property& p : ConsumerProperties("broker:9093", "secret", mode)) {
      if (p.name == "enable.auto.commit") return p.value;
    }
    // A missing property gives a text that matches neither expectation, so it cannot pass for
    // "false".
    return std::string("absent");
  };
  EXPECT_EQ(auto_commit(ReadMode::kGroup), "true");
  EXPECT_EQ(auto_commit(ReadMode::kReplica), "false");
}

}  // namespace
}  // namespace riskd::connector
