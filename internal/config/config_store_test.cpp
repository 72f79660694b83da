#include "internal/config/config_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace riskd::config {
namespace {

ConfigStore MustParse(const std::string& yaml) {
  Result<ConfigStore> store = ConfigStore::Parse(yaml);
  EXPECT_TRUE(store.ok()) << store.status().text();
  return store.ok() ? std::move(store.value()) : ConfigStore();
}

TEST(ConfigStoreTest, KeysMatchWithoutRegardToCaseAtEveryDepth) {
  const ConfigStore store = MustParse(
      "LOG_LEVEL: warn\n"
      "Kafka_Port: 9093\n"
      "Outer:\n"
      "  Inner_Key: deep\n"
      "  MIDDLE:\n"
      "    Leaf: 1\n");
  EXPECT_EQ(store.Text("log_level"), "warn");
  EXPECT_EQ(store.Text("kafka_port"), "9093");
  EXPECT_EQ(store.Text("KAFKA_PORT"), "9093");
  EXPECT_EQ(store.Text("outer.inner_key"), "deep");
  EXPECT_EQ(store.Text("OUTER.Middle.LEAF"), "1");
}

TEST(ConfigStoreTest, OnlyTopLevelKeysAnswerPlainNames) {
  const ConfigStore store = MustParse("nested:\n  log_level: debug\nempty:\n");
  EXPECT_EQ(store.Text("log_level"), "");
  EXPECT_EQ(store.Text("nested"), "");
  EXPECT_EQ(store.Text("empty"), "");
  EXPECT_EQ(store.Text("missing"), "");
  EXPECT_EQ(store.Text("nested.missing"), "");
  EXPECT_EQ(store.Text(""), "");
}

TEST(ConfigStoreTest, KeysHoldingFullStopsAreFoundWholeOrThroughMappings) {
  const ConfigStore store = MustParse("a.b: whole\nx:\n  y.z: mixed\n");
  EXPECT_EQ(store.Text("a.b"), "whole");
  EXPECT_EQ(store.Text("x.y.z"), "mixed");
}

TEST(ConfigStoreTest, TheLaterOfTwoKeysDifferingInCaseWins) {
  EXPECT_EQ(MustParse("log_level: info\nLOG_LEVEL: error\n").Text("log_level"), "error");
}

TEST(ConfigStoreTest, EmptyDocumentsLoadWithNoKeys) {
  for (const char* yaml : {"", "\n", "# only a comment\n", "---\n"}) {
    Result<ConfigStore> store = ConfigStore::Parse(yaml);
    ASSERT_TRUE(store.ok()) << '"' << yaml << "\": " << store.status().text();
    EXPECT_EQ(store.value().Text("log_level"), "");
  }
}

TEST(ConfigStoreTest, DocumentsThatAreNotAMappingFailWithTheLine) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"just text", "yaml-cpp: error at line 1, column 1: the top level is not a mapping"},
      {"- a\n- b\n", "yaml-cpp: error at line 1, column 1: the top level is not a mapping"},
      {"a: 1\nb: [\n", "yaml-cpp: error at line 3, column 1: end of sequence flow not found"},
      {"a: 1\n  b: 2\n", "yaml-cpp: error at line 2"},
      {"a: 1\nb: {c: 1\n", "yaml-cpp: error at line 3, column 1: end of map flow not found"},
  };
  for (const Case& c : cases) {
    Result<ConfigStore> store = ConfigStore::Parse(c.yaml);
    ASSERT_FALSE(store.ok()) << c.yaml;
    EXPECT_EQ(store.status().text().rfind(c.error, 0), 0u) << store.status().text();
  }
}

// Nested block mappings, `levels` deep: "k:\n k:\n  k:\n...".
std::string BlockNesting(int levels) {
  std::string yaml;
  for (int i = 0; i < levels; ++i) yaml += std::string(i, ' ') + "k:\n";
  return yaml;
}

std::string ManyKeys(int count) {
  std::string yaml;
  for (int i = 0; i < count; ++i) yaml += "k" + std::to_string(i) + ": 1\n";
  return yaml;
}

// Nine levels of anchors, each naming the one below ten times: 10^9 copies.
std::string AliasFanOut() {
  std::string yaml = "l0: &l0 {v: 1}\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {";
    for (int i = 0; i < 10; ++i) {
      yaml += (i ? ", c" : "c") + std::to_string(i) + ": " + below;
    }
    yaml += "}\n";
  }
  return yaml;
}

TEST(ConfigStoreTest, DocumentsPastABoundAreRefusedNamingTheBound) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* error;  // contained in the text
  };
  const Case cases[] = {
      {"many keys, no alias", ManyKeys(100001), "too many nodes (limit 100000"},
      {"aliases fanned out", AliasFanOut(), "too many nodes (limit 100000"},
      {"deep block mappings", BlockNesting(600), "nesting too deep (the YAML reader stops at 500"},
      {"deep flow sequences", "a: " + std::string(300, '['), "nesting too deep"},
      {"an alias inside itself", "a: &a {b: *a}\n", "nesting deeper than 2000 levels once aliases"},
  };
  for (const Case& c : cases) {
    Result<ConfigStore> store = ConfigStore::Parse(c.yaml);
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_NE(store.status().text().find(c.error), std::string::npos)
        << c.name << ": " << store.status().text();
    EXPECT_EQ(store.status().text().rfind("yaml-cpp: error at line ", 0), 0u)
        << store.status().text();
    if (c.yaml.find('*') == std::string::npos) {
      EXPECT_EQ(store.status().text().find("alias"), std::string::npos)
          << c.name << ": a file without aliases is not told about them";
    }
  }
}

TEST(ConfigStoreTest, AListOrMappingWhereOneValueIsExpectedIsNamed) {
  struct Case {
    const char* yaml;
    const char* key;
    const char* error;  // "" when the key passes
  };
  const Case cases[] = {
      {"database_url: [a, b]\n", "database_url",
       "database_url: expected a single value, found a list"},
      {"http_address: [\":8080\"]\n", "http_address",
       "http_address: expected a single value, found a list"},
      {"http_address: {a: 1}\n", "http_address",
       "http_address: expected a single value, found a mapping"},
      {"ops_address:\n  - \":9090\"\n", "ops_address",
       "ops_address: expected a single value, found a list"},
      {"kafka_port:\n  port: 9093\n", "kafka_port",
       "kafka_port: expected a single value, found a mapping"},
      {"database_url: []\n", "database_url", "database_url: expected a single value, found a list"},
      {"log_level: {}\n", "log_level", "log_level: expected a single value, found a mapping"},
      {"ready_max_lag: [[1]]\n", "ready_max_lag",
       "ready_max_lag: expected a single value, found a list"},
      {"sqlite_journal_mode: {wal: [x]}\n", "sqlite_journal_mode",
       "sqlite_journal_mode: expected a single value, found a mapping"},
      // Through an alias, and under a key spelled in capitals.
      {"kept: &k [x]\nDATABASE_URL: *k\n", "database_url",
       "database_url: expected a single value, found a list"},
      // Later of two spellings wins, the shape too.
      {"http_address: [x]\nHTTP_Address: \":8081\"\n", "http_address", ""},
      {"http_address: \":8081\"\n", "http_address", ""},
      {"http_address:\n", "http_address", ""},
      {"http_address: ~\n", "http_address", ""},
      {"http_address: \"\"\n", "http_address", ""},
      {"other: [a, b]\n", "http_address", ""},
      {"http_address: 8080\n", "http_address", ""},
  };
  for (const Case& c : cases) {
    const Status status = MustParse(c.yaml).CheckSingleValue(c.key);
    EXPECT_EQ(status.ok() ? "" : status.text(), c.error) << c.yaml;
  }
}

TEST(ConfigStoreTest, AListKeyTakesAListOrOneValue) {
  struct Case {
    const char* yaml;
    std::vector<std::string> items;
    const char* error;  // "" when the key passes
  };
  const Case cases[] = {
      {"names: [a, b]\n", {"a", "b"}, ""},
      {"names:\n  - a\n  - \"b c\"\n", {"a", "b c"}, ""},
      {"names: a\n", {"a"}, ""},
      {"NAMES: [A]\n", {"A"}, ""},
      {"names: []\n", {}, ""},
      {"names:\n", {}, ""},
      {"other: [a]\n", {}, ""},
      // An empty entry stays, for the caller to refuse by name.
      {"names: [a, \"\"]\n", {"a", ""}, ""},
      {"names: {a: 1}\n", {}, "names: expected a value or a list of values, found a mapping"},
      {"names: [a, [b]]\n",
       {},
       "names: expected a value or a list of values, found a list or a mapping in the list"},
      {"names: [a, {b: 1}]\n",
       {},
       "names: expected a value or a list of values, found a list or a mapping in the list"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<std::string>> list = MustParse(c.yaml).List("names");
    EXPECT_EQ(list.ok() ? "" : list.status().text(), c.error) << c.yaml;
    if (list.ok()) {
      EXPECT_EQ(list.value(), c.items) << c.yaml;
    }
  }
}

TEST(ConfigStoreTest, NestingWithinTheReadersBoundLoads) {
  EXPECT_EQ(MustParse(BlockNesting(400) + "log_level: warn\n").Text("log_level"), "warn");
}

}  // namespace
}  // namespace riskd::config
