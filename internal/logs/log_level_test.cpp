/*
 * Pins which settings name a threshold and which word each level has in records. Settings that
 * name no level are checked twice, through getLevel for the info default and through ParseLevel
 * for the empty result.
 */
#include "internal/logs/log_level.h"

#include <gtest/gtest.h>

namespace riskd::logs {
namespace {

TEST(LogLevel, SettingSelectsThresholdWithoutRegardToCase) {
  struct Case {
    const char* setting;
    LogLevel want;
  };
  // "3" is the number of kWarning but still gives info, since only words are accepted.
  const Case cases[] = {
      {"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo},     {"warn", LogLevel::kWarning},
      {"error", LogLevel::kError}, {"fatal", LogLevel::kFatal},   {"warning", LogLevel::kWarning},
      {"WARN", LogLevel::kWarning}, {"Debug", LogLevel::kDebug},  {"trace", LogLevel::kInfo},
      {"3", LogLevel::kInfo},      {"", LogLevel::kInfo},         {"true", LogLevel::kInfo},
      {"warn ", LogLevel::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(getLevel(c.setting), c.want) << c.setting;
  // getLevel cannot tell these from a real "info"; the missing value can.
  for (const char* unknown : {"trace", "3", "", "true", "warn "}) {
    EXPECT_FALSE(ParseLevel(unknown).has_value()) << unknown;
  }
}

TEST(LogLevel, WordsAreTheRecordedOnes) {
  EXPECT_EQ(LevelWord(LogLevel::kWarning), "warning");
  EXPECT_EQ(LevelWord(LogLevel::kFatal), "fatal");
  EXPECT_EQ(LevelWord(LogLevel::kError), "error");
  EXPECT_EQ(LevelWord(LogLevel::kInfo), "info");
  EXPECT_EQ(LevelWord(LogLevel::kDebug), "debug");
}

}  // namespace
}  // namespace riskd::logs
