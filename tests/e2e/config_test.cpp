// Start-up with and without a configuration file: what reaches standard
// error, the exit status, and what is left in ./config.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "tests/e2e/fixtures/config_server.h"
#include "tests/support/files.h"
#include "tests/support/riskd_process.h"
#include "tests/support/test_broker.h"

namespace riskd::testing {
namespace {

constexpr auto kExitWait = std::chrono::seconds(20);

// One plain-form record before log set-up, as riskd writes it when standard
// error is not a terminal.
std::string PlainRecord(const std::string& message, const std::string& level) {
  return "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\" "
         "level=" +
         level + " msg=\"" + std::regex_replace(message, std::regex(R"([.])"), R"(\.)") + "\"";
}

void ExpectLine(const std::string& line, const std::string& message,
                const std::string& level = "info") {
  EXPECT_TRUE(std::regex_match(line, std::regex(PlainRecord(message, level))))
      << "line: " << line << "\nexpected the record: " << message;
}

RiskdProcess::Options WithoutConfig(const std::string& config_url) {
  RiskdProcess::Options options;
  options.write_config = false;
  options.start = false;
  if (!config_url.empty()) options.set_env = {{"CONFIG_URL", config_url}};
  return options;
}

// Starts riskd and waits for it to stop at start-up: status 2, nothing on
// standard output. Returns standard error's lines.
std::vector<std::string> StopsAtStartUp(RiskdProcess& riskd,
                                        std::chrono::milliseconds wait = kExitWait) {
  riskd.Start();
  const std::optional<int> status = riskd.process().Wait(wait);
  EXPECT_EQ(status, 2) << riskd.process().Stderr();
  EXPECT_EQ(riskd.process().Stdout(), "");
  EXPECT_FALSE(PathExists(riskd.Path("events.log")));
  return Lines(riskd.process().Stderr());
}

TEST(ConfigE2eTest, PresentConfigIsFoundWithOnePlainRecordAndLoaded) {
  RiskdProcess riskd;
  // Log set-up comes right after the configuration is loaded.
  ASSERT_TRUE(WaitUntil([&] { return PathExists(riskd.Path("events.log")); }, kExitWait))
      << riskd.process().Stderr();
  EXPECT_TRUE(riskd.process().Running()) << riskd.process().Stderr();
  const std::vector<std::string> lines = Lines(riskd.process().Stderr());
  ASSERT_FALSE(lines.empty());
  ExpectLine(lines[0], "Configuration file found.");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("time=", 0), std::string::npos)
        << "a second plain record: " << lines[i];
  }
}

// The client's error alone ("Get \"\": ...") does not say what is missing:
// one more record says it, naming the folder riskd looked in.
TEST(ConfigE2eTest, MissingConfigWithoutAddressStopsWithTheClientErrorAndSaysWhy) {
  RiskdProcess riskd(WithoutConfig(""));
  const std::vector<std::string> lines = StopsAtStartUp(riskd);
  ASSERT_EQ(lines.size(), 4u) << riskd.process().Stderr();
  ExpectLine(lines[0], "Configuration file was not found.");
  ExpectLine(lines[1], "Downloading configuration file.");
  EXPECT_EQ(lines[2], "Get \"\": unsupported protocol scheme \"\"");
  ExpectLine(lines[3],
             "No configuration: " + riskd.Path("config") +
                 " holds no config.yaml and CONFIG_URL is not set.",
             "error");
}

TEST(ConfigE2eTest, MissingConfigIsDownloadedToConfigFolderAndLoaded) {
  ConfigServer server;
  const std::string config = RiskdProcess::DefaultConfig("info");
  server.Serve("config.yaml", config);
  RiskdProcess::Options options = WithoutConfig(server.Url("/files/config.yaml"));
  options.make_data_dir = false;  // the store then logs an error record after set-up
  RiskdProcess riskd(options);
  riskd.Start();

  ASSERT_TRUE(riskd.WaitForLog("{\"file\":\"")) << riskd.process().Stderr();
  EXPECT_EQ(ReadFile(riskd.Path("config/config.yaml")), config);
  const std::vector<std::string> lines = Lines(riskd.process().Stderr());
  ASSERT_GE(lines.size(), 4u) << riskd.process().Stderr();
  ExpectLine(lines[0], "Configuration file was not found.");
  ExpectLine(lines[1], "Downloading configuration file.");
  ExpectLine(lines[2], "Creating configuration file.");
  ExpectLine(lines[3], "Writing configuration file.");
  for (const std::string& record : Lines(riskd.EventsLog())) {
    EXPECT_TRUE(std::regex_match(
        record,
        std::regex(R"(\{"file":"/usr/src/riskd/[^"]+\.(cpp|h):[0-9]+","func":".*","level":"[a-z]+","msg":".*","time":".*"\})")))
        << record;
  }
}

TEST(ConfigE2eTest, ErrorAnswersAndRedirectLoopsStopStartUpAndLeaveNoFile) {
  ConfigServer server;
  const std::pair<std::string, std::string> cases[] = {
      {"/status/404", "Get \"" + server.Url("/status/404") + "\": unexpected status code 404"},
      {"/loop", "Get \"" + server.Url("/loop") + "\": stopped after 10 redirects"},
  };
  for (const auto& [path, error] : cases) {
    RiskdProcess riskd(WithoutConfig(server.Url(path)));
    const std::vector<std::string> lines = StopsAtStartUp(riskd);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), error);
    EXPECT_EQ(riskd.process().Stderr().find("Creating configuration file."), std::string::npos);
    EXPECT_FALSE(PathExists(riskd.Path("config/config.yaml"))) << path;
  }
}

// Start-up always ends: a server that sends too much, or too slowly, is a
// failure like any other, and the failed download leaves nothing in
// ./config. No error text shows a password of the address.
TEST(ConfigE2eTest, DownloadsPastABoundStopStartUpAndLeaveNothing) {
  ConfigServer server;
  const auto error = [&](const std::string& path, const std::string& cause) {
    return "Get \"" + server.Url(path) + "\": " + cause;
  };
  const std::string too_large = "body larger than 1048576 bytes, the limit of a configuration file";
  std::string with_password = server.Url("/status/401");
  with_password.insert(with_password.find("//") + 2, "ops:s3cret@");
  std::string shown = with_password;
  shown.replace(shown.find("s3cret"), 6, "***");
  const std::pair<std::string, std::string> cases[] = {
      {server.Url("/endless"), error("/endless", too_large)},
      {server.Url("/large/2147483648"), error("/large/2147483648", too_large)},
      // libcurl's low-speed limit: under 1 byte/s over 30 s.
      {server.Url("/stall"), error("/stall", "stalled: less than 1 byte/s for 30 s")},
      {with_password, "Get \"" + shown + "\": unexpected status code 401"},
  };
  for (const auto& [url, text] : cases) {
    RiskdProcess riskd(WithoutConfig(url));
    const std::vector<std::string> lines = StopsAtStartUp(riskd, std::chrono::seconds(120));
    ASSERT_FALSE(lines.empty()) << url;
    EXPECT_EQ(lines.back(), text);
    EXPECT_EQ(riskd.process().Stderr().find("s3cret"), std::string::npos);
    EXPECT_EQ(FolderEntries(riskd.Path("config")), std::vector<std::string>{}) << url;
  }
}

// The download is written to a file without a name until it is whole, so a
// process stopped half-way leaves nothing, however often it happens.
TEST(ConfigE2eTest, AnInterruptedDownloadLeavesNothingBehind) {
  ConfigServer server;
  RiskdProcess riskd(WithoutConfig(server.Url("/stall")));
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    riskd.Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(riskd.process().Stderr(), "Writing configuration file.") == 1; },
        kExitWait))
        << riskd.process().Stderr();
    riskd.process().Signal(signal);
    EXPECT_EQ(riskd.process().Wait(kExitWait), 128 + signal);
  }
  EXPECT_EQ(FolderEntries(riskd.Path("config")), std::vector<std::string>{});
}

// Only a regular file within the size limit is read: a FIFO would block
// start-up for ever, a link to /dev/zero or a huge file fill memory.
TEST(ConfigE2eTest, ConfigFilesThatCannotBeAConfigurationStopStartUp) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string cause;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "not a regular file (a FIFO)"},
      {"a link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "not a regular file (a character device)"},
      {"1 MiB and a byte",
       [](const std::string& path) {
         const std::string head = RiskdProcess::DefaultConfig("info") + "#";
         WriteFile(path, head + std::string((1 << 20) + 1 - head.size() - 1, '#') + "\n");
       },
       "larger than 1048576 bytes, the limit of a configuration file"},
  };
  for (const Case& c : cases) {
    RiskdProcess::Options options = WithoutConfig("");
    RiskdProcess riskd(options);
    ASSERT_EQ(::mkdir(riskd.Path("config").c_str(), 0755), 0);
    const std::string path = riskd.Path("config/config.yaml");
    c.make(path);
    StopsAtStartUp(riskd);
    const std::string& stderr_text = riskd.process().Stderr();
    EXPECT_EQ(
        stderr_text.substr(stderr_text.find('\n') + 1),
        "Fatal Error. Could not locate the config file: read " + path + ": " + c.cause + " \n")
        << c.name;
  }
}

TEST(ConfigE2eTest, ConfigThatIsNotAMappingStopsWithTheParseError) {
  RiskdProcess::Options options;
  options.config_yaml = "just text";
  options.start = false;
  RiskdProcess riskd(options);
  StopsAtStartUp(riskd);
  EXPECT_EQ(riskd.process().Stderr().substr(riskd.process().Stderr().find('\n') + 1),
            "Fatal Error. Could not locate the config file: While parsing config: yaml-cpp: error "
            "at line 1, column 1: the top level is not a mapping \n");
}

// A list or a mapping where a key takes one value stops start-up like a bad
// value of that key: status 1 and a fatal record naming the key, before
// the store or a listener is touched.
TEST(ConfigE2eTest, AListOrMappingWhereOneValueIsExpectedStopsStartUp) {
  struct Case {
    const char* line;
    const char* record;
  };
  const Case cases[] = {
      {"database_url: [a, b]\n",
       R"("level":"fatal","msg":"database_url: expected a single value, found a list")"},
      {"http_address: {a: 1}\n",
       R"("level":"fatal","msg":"http_address: expected a single value, found a mapping")"},
  };
  for (const Case& c : cases) {
    RiskdProcess::Options options;
    options.config_yaml = RiskdProcess::DefaultConfig() + c.line;
    RiskdProcess riskd(options);
    EXPECT_EQ(riskd.process().Wait(kExitWait), 1) << c.line << riskd.process().Stderr();
    EXPECT_NE(riskd.EventsLog().find(c.record), std::string::npos) << c.line << riskd.EventsLog();
    EXPECT_FALSE(PathExists(riskd.Path("data/local.db"))) << c.line;
  }
}

// The settings the consumer needs are checked before anything is opened:
// status 2, the reason naming the key as the last line of standard error,
// and no store made. Before, a missing endpoint was localhost and a missing
// port endless connection errors to port 0.
TEST(ConfigE2eTest, KafkaSettingsThatCannotBeUsedStopStartUpNamingTheKey) {
  const std::string password = std::string("ssl_key_password: \"x\"\nlog_level: info\n");
  struct Case {
    std::string config;
    std::string reason;
  };
  const Case cases[] = {
      {"kafka_port: 19093\n" + password,
       "kafka_endpoint: missing; it names the Kafka brokers (host[:port],...)"},
      {"kafka_endpoint: \"\"\nkafka_port: 19093\n" + password,
       "kafka_endpoint: missing; it names the Kafka brokers (host[:port],...)"},
      {"kafka_endpoint: \"kafka one\"\nkafka_port: 19093\n" + password,
       "kafka_endpoint kafka one: \"kafka one\" is not a host, host:port or [IPv6]:port"},
      {"kafka_endpoint: \"a,b:x\"\nkafka_port: 19093\n" + password,
       "kafka_endpoint a,b:x: \"b:x\" does not end in a port number (1 to 65535)"},
      {"kafka_endpoint: 127.0.0.1\n" + password, "kafka_port: missing; it is the brokers' TLS port"},
      {"kafka_endpoint: 127.0.0.1\nkafka_port: nine\n" + password,
       "kafka_port nine: not a port number (1 to 65535)"},
      {"kafka_endpoint: 127.0.0.1\nkafka_port: 190930\n" + password,
       "kafka_port 190930: not a port number (1 to 65535)"},
  };
  for (const Case& c : cases) {
    RiskdProcess::Options options;
    options.config_yaml = c.config;
    RiskdProcess riskd(options);
    EXPECT_EQ(riskd.process().Wait(kExitWait), 2) << c.config << riskd.process().Stderr();
    const std::vector<std::string> lines = Lines(riskd.process().Stderr());
    ASSERT_FALSE(lines.empty()) << c.config;
    EXPECT_EQ(lines.back(), c.reason) << c.config;
    EXPECT_FALSE(PathExists(riskd.Path("data/local.db"))) << c.config;
  }
}

// A misspelt key is named with the key it was likely meant to be; a key
// nothing is near is named alone. Neither stops riskd. log_level is
// matched without regard to case, and takes the word records carry.
TEST(ConfigE2eTest, UnknownKeysAreWarnedOfAndLogLevelTakesWarning) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig("WARNING") +
                        "ops_adress: 127.0.0.1:9464\nFrobnicate: 1\nkafka-port: 1\n";
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForLog("Unknown key frobnicate")) << Diagnostics(riskd);
  const std::string log = riskd.EventsLog();
  for (const std::string& record : {
           std::string(R"("level":"warning","msg":"Unknown key ops_adress in the configuration, )"
                       R"(ignored; did you mean ops_address?")"),
           std::string(R"("level":"warning","msg":"Unknown key frobnicate in the configuration, )"
                       R"(ignored.")"),
           std::string(R"("level":"warning","msg":"Unknown key kafka-port in the configuration, )"
                       R"(ignored; did you mean kafka_port?")"),
       }) {
    EXPECT_EQ(Count(log, record), 1u) << record << "\n" << log;
  }
  EXPECT_EQ(Count(log, R"("level":"info")"), 0u) << log;
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

TEST(ConfigE2eTest, AnUnknownLogLevelIsNamedAndInfoUsed) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig("verbose");
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForLog("Open file limit")) << Diagnostics(riskd);
  EXPECT_EQ(Count(riskd.EventsLog(),
                  R"("level":"warning","msg":"log_level verbose: not a level riskd knows )"
                  R"((debug, info, warn, error, fatal); info is used.")"),
            1u)
      << riskd.EventsLog();
}

// The sample configuration the README shows and the package ships, with
// the test broker in place of its example brokers: riskd starts on it and
// finds nothing to warn of.
TEST(ConfigE2eTest, TheSampleConfigurationStartsWithoutAWarning) {
  const std::string broker_lines[] = {
      std::string("kafka_endpoint: \"") + kBrokerHost + "\"",
      "kafka_port: " + std::to_string(kBrokerSslPort),
      std::string("ssl_key_password: \"") + kClientKeyPassphrase + "\"",
  };
  std::string config;
  for (const std::string& line : Lines(ReadFile(SourceDir() + "/deploy/examples/config.yaml"))) {
    std::string kept = line;
    for (const std::string& broker : broker_lines) {
      if (line.rfind(broker.substr(0, broker.find(':') + 1), 0) == 0) kept = broker;
    }
    config += kept + "\n";
  }
  ASSERT_NE(config.find(kClientKeyPassphrase), std::string::npos) << config;
  RiskdProcess::Options options;
  options.config_yaml = config;
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForLog("Open file limit")) << Diagnostics(riskd);
  const std::string log = riskd.EventsLog();
  EXPECT_EQ(Count(log, R"("level":"warning")"), 0u) << log;
  EXPECT_EQ(Count(log, R"("level":"fatal")"), 0u) << log;
  EXPECT_TRUE(riskd.process().Running());
}

TEST(ConfigE2eTest, EventsLogThatIsAFolderStopsStartUp) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  ASSERT_EQ(::mkdir(riskd.Path("events.log").c_str(), 0755), 0);
  riskd.Start();
  EXPECT_EQ(riskd.process().Wait(kExitWait), 2);
  EXPECT_EQ(riskd.process().Stdout(), "");
  EXPECT_NE(riskd.process().Stderr().find("Unable to open log file to write to: "),
            std::string::npos)
      << riskd.process().Stderr();
}

}  // namespace
}  // namespace riskd::testing
