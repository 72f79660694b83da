/*
 * Runs BootstrapServers over two tables, one of settings it accepts and one of settings it
 * refuses. Accepted rows compare the whole joined list, with 9093 as the default port throughout.
 * Refused rows compare the whole error text, so a change of wording in bootstrap_servers.cpp has
 * to be made here too.
 */
#include "internal/connector/bootstrap_servers.h"

#include <gtest/gtest.h>

namespace riskd::connector {
namespace {

TEST(BootstrapServers, EachEntryKeepsItsPortOrTakesKafkaPort) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  const Case cases[] = {
      {"kafka.example", "kafka.example:9093"},
      {"10.0.0.7", "10.0.0.7:9093"},
      {"a,b:9094", "a:9093,b:9094"},  // not "a,b:9094", which gave a the port 9092
      {" a , b ", "a:9093,b:9093"},
      {"[::1]", "[::1]:9093"},
      {"[fd00::7]:19093,kafka_1", "[fd00::7]:19093,kafka_1:9093"},
  };
  for (const Case& c : cases) {
    const Result<std::string> servers = BootstrapServers(c.endpoint, "9093");
    // ASSERT leaves the test at the first refused row, before value() is asked of a result that
    // holds none.
    ASSERT_TRUE(servers.ok()) << c.endpoint << ": " << servers.status().text();
    EXPECT_EQ(servers.value(), c.want) << c.endpoint;
  }
}

TEST(BootstrapServers, SettingsThatCannotBeUsedNameTheirKey) {
  struct Case {
    const char* endpoint;
    const char* port;
    const char* error;
  };
  // The port rows sit on both sides of the range, 0 and 65536. "c:" shows that a colon with
  // nothing after it is refused and does not fall back to kafka_port, while "a," shows that a
  // trailing comma counts as an empty entry.
  const Case cases[] = {
      {"", "9093", "kafka_endpoint: missing; it names the Kafka brokers (host[:port],...)"},
      {"  ", "9093", "kafka_endpoint: missing; it names the Kafka brokers (host[:port],...)"},
      {"kafka", "", "kafka_port: missing; it is the brokers' TLS port"},
      {"kafka", "90x3", "kafka_port 90x3: not a port number (1 to 65535)"},
      {"kafka", "0", "kafka_port 0: not a port number (1 to 65535)"},
      {"kafka", "65536", "kafka_port 65536: not a port number (1 to 65535)"},
      {"kafka", "-1", "kafka_port -1: not a port number (1 to 65535)"},
      {"a b,c", "9093", "kafka_endpoint a b,c: \"a b\" is not a host, host:port or [IPv6]:port"},
      {"ssl://kafka:9093", "9093",
       "kafka_endpoint ssl://kafka:9093: \"ssl://kafka:9093\" is not a host, host:port or "
       "[IPv6]:port"},
      {"::1", "9093", "kafka_endpoint ::1: \"::1\" is not a host, host:port or [IPv6]:port"},
      {"a,,b", "9093", "kafka_endpoint a,,b: \"\" is an empty entry of the list"},
      {"a,", "9093", "kafka_endpoint a,: \"\" is an empty entry of the list"},
      {"c:0", "9093",
       "kafka_endpoint c:0: \"c:0\" does not end in a port number (1 to 65535)"},
      {"c:", "9093", "kafka_endpoint c:: \"c:\" does not end in a port number (1 to 65535)"},
      {"-c", "9093", "kafka_endpoint -c: \"-c\" is not a host, host:port or [IPv6]:port"},
  };
  for (const Case& c : cases) {
    const Result<std::string> servers = BootstrapServers(c.endpoint, c.port);
    // The streamed text is evaluated only when the assertion fails, which is just when servers
    // holds a value to print.
    ASSERT_FALSE(servers.ok()) << c.endpoint << " " << c.port << " gave " << servers.value();
    EXPECT_EQ(servers.status().text(), c.error);
  }
}

}  // namespace
}  // namespace riskd::connector
