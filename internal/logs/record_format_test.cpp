/*
 * Checks the exact bytes of each record form against one fixed instant. The formatters read the
 * process's time zone, so the fixture sets TZ before each test and clears it afterwards; a test
 * that needs another zone switches it midway. Expected strings are spelled out in full, so a
 * change in field order, quoting or padding shows up here.
 */
#include "internal/logs/record_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace riskd::logs {
namespace {

// 2020-03-01T12:00:00Z
constexpr std::time_t kNoon = 1583064000;

class RecordFormat : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC0"); }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  // tzset makes the C library read TZ again; localtime_r alone is not required to notice the
  // change.
  static void SetZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
};

TEST_F(RecordFormat, TimeIsRfc3339InTheLocalZone) {
  EXPECT_EQ(FormatTime(kNoon), "2020-03-01T12:00:00Z");
  // POSIX TZ offsets count westwards, the reverse of RFC 3339: CET-1 is an hour east of UTC and
  // prints +01:00, while XST+03:30 is west and prints -03:30.
  SetZone("CET-1");
  EXPECT_EQ(FormatTime(kNoon), "2020-03-01T13:00:00+01:00");
  SetZone("XST+03:30");
  EXPECT_EQ(FormatTime(kNoon), "2020-03-01T08:30:00-03:30");
}

TEST_F(RecordFormat, JsonRecordHasFiveMembersInOrderAndEscapes) {
  const Caller caller{"riskd/internal/database", "InsertRiskLevel", "/src/internal/database/writer.cpp",
                      42};
  const Record record{kNoon, LogLevel::kWarning, "a<b>&c\n\"q\"\\ \xff"};
  EXPECT_EQ(FormatJsonRecord(record, caller),
            "{\"file\":\"/src/internal/database/writer.cpp:42\","
            "\"func\":\"riskd/internal/database.InsertRiskLevel\","
            "\"level\":\"warning\","
            "\"msg\":\"a\\u003cb\\u003e\\u0026c\\n\\\"q\\\"\\\\ \\ufffd\","
            "\"time\":\"2020-03-01T12:00:00Z\"}\n");
}

TEST_F(RecordFormat, PlainFormQuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* message;
    const char* want;
  };
  // The last two cases separate the byte escapes: 0x01 and the invalid 0xff become \x01 and \xff,
  // while the valid two-byte é is copied unchanged although it forces the quotes.
  const Case cases[] = {
      {"Configuration file found.",
       "time=\"2020-03-01T12:00:00Z\" level=info msg=\"Configuration file found.\"\n"},
      {"bare-a.b/c_d+e@f^g", "time=\"2020-03-01T12:00:00Z\" level=info msg=bare-a.b/c_d+e@f^g\n"},
      {"", "time=\"2020-03-01T12:00:00Z\" level=info\n"},
      {"say \"hi\"\\\n\t\x01", "time=\"2020-03-01T12:00:00Z\" level=info msg=\"say \\\"hi\\\"\\\\\\n\\t\\x01\"\n"},
      {"caf\xc3\xa9 \xff", "time=\"2020-03-01T12:00:00Z\" level=info msg=\"caf\xc3\xa9 \\xff\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPlainRecord({kNoon, LogLevel::kInfo, c.message}), c.want) << c.message;
  }
}

TEST_F(RecordFormat, TerminalFormColoursPadsAndCountsSeconds) {
  // The message is 25 bytes once its line feed is dropped, so 19 spaces pad it to 44, and the
  // fixed closing space makes 20.
  EXPECT_EQ(FormatTerminalRecord({kNoon, LogLevel::kInfo, "Configuration file found.\n"}, 3),
            "\x1b[36mINFO\x1b[0m[0003] Configuration file found.                    \n");
  EXPECT_EQ(FormatTerminalRecord({kNoon, LogLevel::kError, "x"}, 12345),
            "\x1b[31mERRO\x1b[0m[12345] x                                            \n");
  // At 50 bytes the message is past the padding width, so it is neither padded nor cut.
  EXPECT_EQ(FormatTerminalRecord({kNoon, LogLevel::kWarning, std::string(50, 'w')}, 0),
            "\x1b[33mWARN\x1b[0m[0000] " + std::string(50, 'w') + " \n");
  const std::string fatal = FormatTerminalRecord({kNoon, LogLevel::kFatal, "f"}, 0);
  // The first 13 bytes are the 5-byte colour escape, the 4-letter word and the 4-byte reset.
  EXPECT_EQ(fatal.substr(0, 13), "\x1b[31mFATA\x1b[0m");
  const std::string debug = FormatTerminalRecord({kNoon, LogLevel::kDebug, "d"}, 0);
  EXPECT_EQ(debug.substr(0, 13), "\x1b[37mDEBU\x1b[0m");
}

}  // namespace
}  // namespace riskd::logs
