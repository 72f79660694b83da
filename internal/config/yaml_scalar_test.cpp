// The YAML 1.1 table: each value as written after "key: " in a real file,
// read back through the store, so yaml-cpp's view of plain and quoted
// scalars is part of what is tested.
#include <gtest/gtest.h>

#include "internal/config/config_store.h"

namespace riskd::config {
namespace {

struct Case {
  const char* written;
  const char* text;
};

constexpr Case kCases[] = {
    // Null forms and absent values.
    {"", ""},
    {"~", ""},
    {"null", ""},
    {"Null", ""},
    {"NULL", ""},
    // Booleans, in the three spellings each.
    {"y", "true"},
    {"Y", "true"},
    {"yes", "true"},
    {"Yes", "true"},
    {"YES", "true"},
    {"true", "true"},
    {"True", "true"},
    {"TRUE", "true"},
    {"on", "true"},
    {"On", "true"},
    {"ON", "true"},
    {"n", "false"},
    {"N", "false"},
    {"no", "false"},
    {"No", "false"},
    {"NO", "false"},
    {"false", "false"},
    {"False", "false"},
    {"FALSE", "false"},
    {"off", "false"},
    {"Off", "false"},
    {"OFF", "false"},
    {"yEs", "yEs"},
    {"tRUE", "tRUE"},
    {"nope", "nope"},
    // Integers.
    {"9093", "9093"},
    {"+12", "12"},
    {"-17", "-17"},
    {"0", "0"},
    {"-0", "0"},
    {"0123", "83"},
    {"-0123", "-83"},
    {"00", "0"},
    {"0x1F", "31"},
    {"0X1f", "31"},
    {"-0x10", "-16"},
    {"0b1010", "10"},
    {"-0b11", "-3"},
    {"1_000_000", "1000000"},
    {"0x_ff", "255"},
    {"99999999999999999999", "99999999999999999999"},
    {"0xFFFFFFFFFFFFFFFFFF", "4722366482869645213695"},
    // Not integers: no valid digits for the base, other prefixes.
    {"08", "08"},
    {"0x", "0x"},
    {"0b2", "0b2"},
    {"0o17", "0o17"},
    {"12abc", "12abc"},
    {"+", "+"},
    {"-1-", "-1-"},
    {"_1", "_1"},
    // Floats: shortest text that reads back, never an exponent.
    {"1e3", "1000"},
    {"2.50", "2.5"},
    {"-1.5", "-1.5"},
    {".5", "0.5"},
    {"1.", "1"},
    {"+1.25e+2", "125"},
    {"1.5E-3", "0.0015"},
    {"1_000.5", "1000.5"},
    {"0.1", "0.1"},
    {"1e21", "1000000000000000000000"},
    {"1e-7", "0.0000001"},
    {"-0.0", "-0"},
    {"3.141592653589793", "3.141592653589793"},
    {"1e400", "1e400"},
    {"1.2.3", "1.2.3"},
    {"1e", "1e"},
    {".", "."},
    {".inf", "+Inf"},
    {"-.Inf", "-Inf"},
    {"+.INF", "+Inf"},
    {".NaN", "NaN"},
    // Time-stamps keep their characters.
    {"2001-12-14", "2001-12-14"},
    {"2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
    {"2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 -5"},
    // Other plain text.
    {"kafka.example.com", "kafka.example.com"},
    {"warn", "warn"},
    {"a b", "a b"},
    // Quoted, block and explicitly tagged scalars.
    {"'yes'", "yes"},
    {"\"0123\"", "0123"},
    {"'1e3'", "1e3"},
    {"''", ""},
    {"'~'", "~"},
    {"\"null\"", "null"},
    {"\"9093\"", "9093"},
    {"!!str 0x10", "0x10"},
    {"!!int 0x10", "16"},
    {"|\n  0123\n", "0123\n"},
    {">\n  yes\n", "yes\n"},
    {"&anchor 0x10", "16"},
    // Collections have no text.
    {"[1, 2]", ""},
    {"{a: 1}", ""},
    {"\n  - a\n", ""},
    {"\n  inner: 1\n", ""},
};

TEST(YamlScalarTest, SettingTextFollowsTheYaml11Table) {
  for (const Case& c : kCases) {
    Result<ConfigStore> store = ConfigStore::Parse(std::string("key: ") + c.written + "\n");
    ASSERT_TRUE(store.ok()) << c.written << ": " << store.status().text();
    EXPECT_EQ(store.value().Text("key"), c.text) << "written: " << c.written;
  }
}

}  // namespace
}  // namespace riskd::config
