/*
 * Runs the decoder over tables of literal inputs, one row at a time, printing the input when a row
 * fails. Two tables go through DecodeMessage alone and pin the decoded fields or the exact error
 * text. A third sends each input through both DecodeMessage and DecodeMessageInFull and compares
 * the answers, so it needs no expected values. The last test calls RepairJson directly, the step
 * the full path takes when simdjson refuses a value.
 */
#include "internal/connector/message_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/connector/json_repair.h"

namespace riskd::connector {
namespace {

using namespace std::string_literals;

// The texts are std::string, not char pointers, so that a row can hold a zero byte: "a\0b"s keeps
// its three characters, where a plain literal would end after the first.
struct Accepted {
  std::string value;
  std::string user_id;
  int64_t risk_level;
  std::string timestamp;
};

TEST(DecodeMessage, AcceptsAndFillsFields) {
  const Accepted cases[] = {
      {R"({"user_id":"u-17","risk_level":3,"timestamp":"2020-06-01T10:00:00Z"})", "u-17", 3,
       "2020-06-01T10:00:00Z"},
      {"null", "", 0, ""},
      {"{}", "", 0, ""},
      {" \t\r\n{}\n ", "", 0, ""},
      {R"({"user_id":"a"})", "a", 0, ""},
      {R"({"USER_ID":"a","Risk_Level":-2,"TIMESTAMP":"t"})", "a", -2, "t"},
      // Unicode folding: long s and the Kelvin sign.
      {"{\"u\xC5\xBF"
       "er_id\":\"a\",\"ris\xE2\x84\xAA_level\":4}",
       "a", 4, ""},
      {R"({"user_id":"a","user_id":"b","risk_level":1,"risk_level":2})", "b", 2, ""},
      {R"({"user_id":"a","user_id":null,"risk_level":5,"risk_level":null})", "a", 5, ""},
      {R"({"user_id":null,"risk_level":null,"timestamp":null})", "", 0, ""},
      {R"({"x":[1,{"y":[]}],"z":{"a":null},"n":1e400,"big":123456789012345678901234567890,)"
       R"("neg":-99999999999999999999,"s":"\ud800","user_id":"a"})",
       "a", 0, ""},
      {R"({"risk_level":9223372036854775807})", "", INT64_MAX, ""},
      {R"({"risk_level":-9223372036854775808})", "", INT64_MIN, ""},
      {R"({"risk_level":-0})", "", 0, ""},
      {R"({"timestamp":"not a time at all"})", "", 0, "not a time at all"},
      {R"({"user_id":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})", "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80", 0,
       ""},
      {"{\"user_id\":\"a\\u0000b\"}", "a\0b"s, 0, ""},
      // Bytes that are not UTF-8 and unpaired surrogates become U+FFFD.
      {"{\"user_id\":\"a\xFF"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b",
       0, ""},
      {"{\"user_id\":\"\xC3\"}", "\xEF\xBF\xBD", 0, ""},
      {"{\"user_id\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0, ""},
      {R"({"user_id":"\ud800x\udc00"})", "\xEF\xBF\xBDx\xEF\xBF\xBD", 0, ""},
      {R"({"user_id":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A",
       0, ""},
      {"{\"user_id\":\"\xFF\",\"n\":1e999,\"risk_level\":7}", "\xEF\xBF\xBD", 7, ""},
  };
  for (const Accepted& c : cases) {
    Result<structs::Message> got = DecodeMessage(c.value);
    // ASSERT ends the whole test here, since a failed result has no message to compare; the EXPECT
    // lines below let the remaining rows run.
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.status().text();
    EXPECT_EQ(got.value().UserID, c.user_id) << c.value;
    EXPECT_EQ(got.value().RiskLevel, c.risk_level) << c.value;
    EXPECT_EQ(got.value().Timestamp, c.timestamp) << c.value;
    // No key maps to the partition, so it must keep its unset default whatever members the row
    // holds.
    EXPECT_EQ(got.value().partition, -1);
  }
}

struct Refused {
  std::string value;
  std::string error;
};

// Positions count bytes from 0: in {"user_id":"a"} x the object fills bytes 0 to 14 and the space
// is 15, so the x is at 16. Input that merely stops early gets the "unexpected end" text without a
// position, which is why "nul" differs from "tru" followed by a brace. Errors about a field quote
// the key as the input spells it, so RISK_LEVEL stays in capitals.
TEST(DecodeMessage, RefusesWithWhatAndWhere) {
  const Refused cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"user_id":"a")", "unexpected end of JSON input"},
      {R"({"user_id":"a)", "unexpected end of JSON input"},
      {R"({"risk_level":-)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"not json", "invalid JSON at byte 0: invalid literal, expected 'null'"},
      {"<event/>", "invalid JSON at byte 0: expected a value, found '<'"},
      {R"({"user_id":"a"} x)", "invalid JSON at byte 16: unexpected 'x' after the top-level value"},
      {"{}\0"s, "invalid JSON at byte 2: unexpected byte 0x00 after the top-level value"},
      {"{} {}", "invalid JSON at byte 3: unexpected '{' after the top-level value"},
      {R"({"a":1,})", "invalid JSON at byte 7: expected a string key, found '}'"},
      {R"({"a" 1})", "invalid JSON at byte 5: expected ':' after an object key, found '1'"},
      {R"({"a":[1 2]})",
       "invalid JSON at byte 8: expected ',' or ']' after an array element, found '2'"},
      {R"({"a":01})",
       "invalid JSON at byte 6: expected ',' or '}' after an object member, found '1'"},
      {R"({"a":1.})", "invalid JSON at byte 7: invalid number: no digit after the decimal point"},
      {R"({"a":"\q"})", "invalid JSON at byte 6: invalid escape '\\q' in string"},
      {R"({"a":"\u12g4"})", "invalid JSON at byte 6: invalid \\u escape in string"},
      {"{\"a\":\"\t\"}", "invalid JSON at byte 6: control character byte 0x09 in string"},
      {R"({"a":tru})", "invalid JSON at byte 5: invalid literal, expected 'true'"},
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 0: expected a value, found byte 0xef"},
      {std::string(1100, '[') + std::string(1100, ']'),
       "invalid JSON at byte 1024: nesting deeper than 1024"},
      {"[]", "the JSON value is an array, not an object"},
      {R"("text")", "the JSON value is a string, not an object"},
      {"42", "the JSON value is a number, not an object"},
      {"true", "the JSON value is a boolean, not an object"},
      {R"({"risk_level":"5"})",
       R"(value of "risk_level" must be an integer in the signed 64-bit range, found a string)"},
      {R"({"RISK_LEVEL":5.0})",
       R"(value of "RISK_LEVEL" must be an integer in the signed 64-bit range, found a number with a fraction or an exponent)"},
      {R"({"risk_level":1e2})",
       R"(value of "risk_level" must be an integer in the signed 64-bit range, found a number with a fraction or an exponent)"},
      {R"({"risk_level":1e400})",
       R"(value of "risk_level" must be an integer in the signed 64-bit range, found a number with a fraction or an exponent)"},
      {R"({"risk_level":9223372036854775808})",
       R"(value of "risk_level" must be an integer in the signed 64-bit range, found an integer out of that range)"},
      {R"({"risk_level":-9223372036854775809})",
       R"(value of "risk_level" must be an integer in the signed 64-bit range, found an integer out of that range)"},
      {R"({"risk_level":true})",
       R"(value of "risk_level" must be an integer in the signed 64-bit range, found a boolean)"},
      {R"({"risk_level":[1]})",
       R"(value of "risk_level" must be an integer in the signed 64-bit range, found an array)"},
      {R"({"user_id":5})", R"(value of "user_id" must be a string or null, found a number)"},
      {R"({"user_id":"a","timestamp":{}})",
       R"(value of "timestamp" must be a string or null, found an object)"},
  };
  for (const Refused& c : cases) {
    Result<structs::Message> got = DecodeMessage(c.value);
    ASSERT_FALSE(got.ok()) << c.value;
    // The whole text is compared, so rewording a message in the decoder or in the repair means
    // changing its rows here.
    EXPECT_EQ(got.status().text(), c.error) << c.value;
  }
}

// The quick pass for the plain form must answer exactly as the parser does,
// on its own inputs and on every near miss it leaves to the parser.
TEST(DecodeMessage, PlainFormAnswersAsTheParserDoes) {
  // The rows sit on the edges of the quick pass. Eighteen nines are the most digits Integer reads
  // itself; 9223372036854775807 has nineteen and goes to the parser. Byte 0x7F passes Text, as
  // 0x7F - 0x20 = 0x5F is below 0x60, and JSON allows it unescaped. In "a"b" the text ends at the
  // second quote, and the b is then neither a comma nor a closing brace. With {"user_id":"a",} the
  // pass has already filled UserID when it fails, so that message must be dropped.
  const std::string cases[] = {
      R"({"user_id":"u17","risk_level":3,"timestamp":"2020-06-01T10:00:00Z"})",
      R"( { "user_id" : "u" , "risk_level" : -42 , "timestamp" : "" } )",
      "\t{\r\n\"timestamp\":\"1700000000\"}\n",
      R"({})",
      R"({"USER_ID":"a","Risk_Level":0,"TimeStamp":"t","other":"x","n":7,"z":null})",
      R"({"user_id":"a","user_id":null,"risk_level":5,"risk_level":null,"user_id":"b"})",
      R"({"risk_level":999999999999999999})",
      R"({"risk_level":-999999999999999999})",
      R"({"risk_level":9223372036854775807})",
      R"({"risk_level":9223372036854775808})",
      R"({"risk_level":-0})",
      R"({"risk_level":01})",
      R"({"risk_level":1.5})",
      R"({"risk_level":1e2})",
      R"({"risk_level":1E2})",
      R"({"risk_level":-})",
      R"({"risk_level":"5"})",
      R"({"risk_level":true})",
      R"({"user_id":5})",
      R"({"user_id":"a"b"})",
      R"({"user_id":"café"})",
      "{\"user_id\":\"caf\xC3\xA9\"}",
      "{\"user_id\":\"a\x7F\"}",
      "{\"user_id\":\"a\tb\"}",
      "{\"u\xC5\xBF"
      "er_id\":\"a\"}",
      R"({"user_id":"a",})",
      R"({"user_id":"a"} x)",
      "{}\0"s,
      R"({"user_id":"a")",
      R"({"user_id":"a)",
      R"({"user_id" "a"})",
      R"({"user_id":nul})",
      R"({"user_id":nullx})",
      R"({"a":[1]})",
      R"({"a":{}})",
      R"(null)",
      R"([])",
      "",
  };
  // When the quick pass declines a value, both calls end in DecodeMessageInFull and agree anyway.
  // A row can therefore only fail where the quick pass accepts, either something the parser
  // refuses or with other field values.
  for (const std::string& value : cases) {
    const Result<structs::Message> quick = DecodeMessage(value);
    const Result<structs::Message> full = DecodeMessageInFull(value);
    ASSERT_EQ(quick.ok(), full.ok()) << value;
    // Both refused, so there are only error texts to compare and no message to read.
    if (!full.ok()) {
      EXPECT_EQ(quick.status().text(), full.status().text()) << value;
      continue;
    }
    EXPECT_EQ(quick.value().UserID, full.value().UserID) << value;
    EXPECT_EQ(quick.value().RiskLevel, full.value().RiskLevel) << value;
    EXPECT_EQ(quick.value().Timestamp, full.value().Timestamp) << value;
  }
}

// The repair leaves a text simdjson accepted alone, byte for byte.
TEST(RepairJson, KeepsWellFormedTextUnchanged) {
  // Holds every kind of JSON value, outer white space, and é both as an escape and as raw UTF-8,
  // so that rewriting any of them, say -2.5e+3 as -2500, shows up as a difference.
  const std::string text =
      " {\"a\" : [1, -2.5e+3, true, false, null, \"\\u00e9\\ud83d\\ude00\xC3\xA9\"]}\n";
  Result<std::string> repaired = RepairJson(text);
  ASSERT_TRUE(repaired.ok()) << repaired.status().text();
  EXPECT_EQ(repaired.value(), text);
}

}  // namespace
}  // namespace riskd::connector
