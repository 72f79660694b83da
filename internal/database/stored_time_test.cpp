// The timestamp read-back rule, value by value: what a stored TEXT, INTEGER
// or REAL comes back as.
#include "internal/database/stored_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/database/real_text.h"

namespace riskd::database {
namespace {

// A stored text and the complete answer expected for it.
struct TextCase {
  const char* stored;
  const char* returned;
};

class StoredText : public ::testing::TestWithParam<TextCase> {};

// Runs parsing and rendering together, so a wrong answer may come from either. The stored text is
// added to the message because gtest has no printer for TextCase and would show the parameter as
// raw bytes.
TEST_P(StoredText, ReadsBackAs) {
  EXPECT_EQ(RenderTime(TimeFromStoredText(GetParam().stored)), GetParam().returned)
      << "stored: \"" << GetParam().stored << "\"";
}

// The rendering of a default CivilTime, which is what a refused text turns into. A valid
// "0001-01-01" would give the same answer, so this result alone does not prove that a text was
// refused.
constexpr char kZero[] = "0001-01-01T00:00:00Z";

// Several cases sit right beside a limit: nine fraction digits pass and ten fail, 2000 has a 29
// February and 1900 has none, and a one-digit hour is accepted but a one-digit month is not.
// "12:00+02:00" fails because an offset may follow seconds only.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamplesAndForms, StoredText,
    ::testing::Values(
        // The worked examples.
        TextCase{"2020-03-01T12:00:00.000Z", "2020-03-01T12:00:00Z"},
        TextCase{"2020-03-01 14:30:15.250+02:00", "2020-03-01T14:30:15.25+02:00"},
        TextCase{"2020-03-01T12:00:00+00:00", "2020-03-01T12:00:00Z"},
        TextCase{"2020-03-01T12:00", "2020-03-01T12:00:00Z"},
        TextCase{"2020-03-01", "2020-03-01T00:00:00Z"}, TextCase{"2020-03-01T12:00:00z", kZero},
        TextCase{"01/03/2020", kZero}, TextCase{"", kZero},
        // Each form, offsets kept as written, -00:00 is UTC too.
        TextCase{"2020-03-01T12:00:00.123456789-05:30", "2020-03-01T12:00:00.123456789-05:30"},
        TextCase{"2020-03-01 12:00:00-00:00", "2020-03-01T12:00:00Z"},
        TextCase{"2020-03-01T23:59:59+14:00", "2020-03-01T23:59:59+14:00"},
        TextCase{"2020-03-01 12:00:00.5", "2020-03-01T12:00:00.5Z"},
        TextCase{"2020-03-01T12:00:00.000000001", "2020-03-01T12:00:00.000000001Z"},
        TextCase{"2020-03-01 12:00:00", "2020-03-01T12:00:00Z"},
        TextCase{"2020-03-01 12:34", "2020-03-01T12:34:00Z"},
        TextCase{"2020-03-01 9:05", "2020-03-01T09:05:00Z"},
        TextCase{"2020-03-01T9:05:07Z", "2020-03-01T09:05:07Z"},
        TextCase{"2020-03-01T12:00:00+02:00Z", "2020-03-01T12:00:00+02:00"},
        TextCase{"0000-01-01", "0000-01-01T00:00:00Z"},
        // Dates and clocks that do not exist.
        TextCase{"2020-02-29", "2020-02-29T00:00:00Z"},
        TextCase{"2000-02-29 00:00", "2000-02-29T00:00:00Z"}, TextCase{"2019-02-29", kZero},
        TextCase{"1900-02-29", kZero}, TextCase{"2020-04-31", kZero}, TextCase{"2020-13-01", kZero},
        TextCase{"2020-00-10", kZero}, TextCase{"2020-01-00", kZero},
        TextCase{"2020-03-01 24:00:00", kZero}, TextCase{"2020-03-01 12:60", kZero},
        TextCase{"2020-03-01 12:00:60", kZero},
        // Texts that fit no form.
        TextCase{"2020-03-01T12:00:00ZZ", kZero}, TextCase{"2020-03-01 12:00:00.", kZero},
        TextCase{"2020-03-01 12:00:00.1234567891", kZero}, TextCase{"2020-3-01", kZero},
        TextCase{"20200-03-01", kZero}, TextCase{" 2020-03-01", kZero},
        TextCase{"2020-03-01 ", kZero}, TextCase{"2020-03-01 012:00", kZero},
        TextCase{"2020-03-01T12", kZero}, TextCase{"2020-03-01T12:00+02:00", kZero},
        TextCase{"2020-03-01T12:00:00+2:00", kZero}, TextCase{"2020-03-01T12:00:00+0200", kZero},
        TextCase{"2020-03-01t12:00:00", kZero}, TextCase{"2020-03-01T12:00:00,5", kZero},
        TextCase{"1583064000x", kZero}));

struct IntegerCase {
  int64_t stored;
  const char* returned;
};

// A fixture of its own per parameter type, since TestWithParam fixes the type that GetParam
// returns.
class StoredInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(StoredInteger, ReadsBackAs) {
  EXPECT_EQ(RenderTime(TimeFromStoredInteger(GetParam().stored)), GetParam().returned)
      << "stored: " << GetParam().stored;
}

// Negative values check the rounding down: -1000000000001 ms is -1000000001 s plus 999 ms, hence
// ".999". In the same way the int64 minimum leaves 192 ms, not -808. The second before
// -62135596800 falls in year 0, which is printed as "0000".
INSTANTIATE_TEST_SUITE_P(
    SecondsOrMilliseconds, StoredInteger,
    ::testing::Values(
        IntegerCase{1583064000, "2020-03-01T12:00:00Z"},
        IntegerCase{1583064000000, "2020-03-01T12:00:00Z"},
        IntegerCase{1583064000123, "2020-03-01T12:00:00.123Z"},
        // The boundary: exactly 10^12 is seconds, one more is milliseconds.
        IntegerCase{1000000000000, "33658-09-27T01:46:40Z"},
        IntegerCase{1000000000001, "2001-09-09T01:46:40.001Z"},
        IntegerCase{-1000000000000, "-29719-04-05T22:13:20Z"},
        IntegerCase{-1000000000001, "1938-04-24T22:13:19.999Z"},
        IntegerCase{0, "1970-01-01T00:00:00Z"}, IntegerCase{-1, "1969-12-31T23:59:59Z"},
        IntegerCase{-62135596800, "0001-01-01T00:00:00Z"},
        IntegerCase{-62135596801, "0000-12-31T23:59:59Z"},
        // The extremes convert exactly instead of overflowing.
        IntegerCase{std::numeric_limits<int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
        IntegerCase{std::numeric_limits<int64_t>::min(), "-292275055-05-16T16:47:04.192Z"}));

struct RealCase {
  double stored;
  const char* returned;
};

class StoredReal : public ::testing::TestWithParam<RealCase> {};

// A REAL is answered with the number's own text, not a date, so no CivilTime takes part. Values
// without a fraction, such as 100.0 and 1e6, test the formatting alone: TimeAnswers::For turns
// those inside the int64 range into integers before it would format them.
TEST_P(StoredReal, ReadsBackAsShortestText) {
  EXPECT_EQ(ShortestRealText(GetParam().stored), GetParam().returned);
}

INSTANTIATE_TEST_SUITE_P(
    ExponentBelowMinus4OrFrom6, StoredReal,
    ::testing::Values(RealCase{1583064000.5, "1.5830640005e+09"}, RealCase{0.5, "0.5"},
                      RealCase{123456.5, "123456.5"}, RealCase{999999.9, "999999.9"},
                      RealCase{1e6, "1e+06"}, RealCase{0.0001, "0.0001"},
                      RealCase{0.00001234, "1.234e-05"}, RealCase{-2.5, "-2.5"},
                      RealCase{0.1, "0.1"}, RealCase{100.0, "100"}, RealCase{0.0, "0"},
                      RealCase{-0.0, "-0"}, RealCase{1e21, "1e+21"}, RealCase{1e100, "1e+100"},
                      RealCase{5e-324, "5e-324"},
                      RealCase{std::numeric_limits<double>::infinity(), "+Inf"},
                      RealCase{-std::numeric_limits<double>::infinity(), "-Inf"}));

// Builds CivilTime by hand to reach years that ParseTimeForms, with its four-digit year, cannot
// produce.
TEST(RenderTime, YearsBeyondFourDigitsAndOffsets) {
  EXPECT_EQ(RenderTime(CivilTime{}), "0001-01-01T00:00:00Z");
  // Fields not named keep their defaults, hence the midnight clock; -90 minutes must come out as
  // "-01:30".
  EXPECT_EQ(
      RenderTime(CivilTime{
          .year = 12345, .month = 6, .day = 7, .nanosecond = 100000000, .offset_minutes = -90}),
      "12345-06-07T00:00:00.1-01:30");
  // 6039 is 99 * 60 + 99, what ParseClock makes of "+99:99". The hours then take three digits, as
  // the padding sets no maximum. The year's sign stands before its four padded digits.
  EXPECT_EQ(RenderTime(CivilTime{.year = -5, .offset_minutes = 6039}),
            "-0005-01-01T00:00:00+100:39");
}

}  // namespace
}  // namespace riskd::database
