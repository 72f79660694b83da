// The brokers riskd first asks for the cluster's metadata, from the
// settings kafka_endpoint and kafka_port.
//
//   BootstrapServers("kafka-1,kafka-2:9094", "9093")
//     -> "kafka-1:9093,kafka-2:9094"
//
// kafka_endpoint is a host, or a list of them as every Kafka client takes
// it: entries split by commas, each a host name, an IPv4 address or an
// [IPv6] address in brackets, with or without its own ":port"; an entry
// without one gets kafka_port. With more than one, a broker that is down
// at start does not stop riskd: the client asks the next.
#pragma once

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::connector {

// librdkafka's bootstrap.servers for the two settings, or an error naming
// the key that cannot be used:
//   "kafka_endpoint: missing; it names the Kafka brokers (host[:port],...)"
//   "kafka_port: missing; it is the brokers' TLS port"
//   "kafka_port 90x3: not a port number (1 to 65535)"
//   "kafka_endpoint a b,c: \"a b\" is not a host, host:port or [IPv6]:port"
//   "kafka_endpoint c:0: \"c:0\" does not end in a port number (1 to 65535)"
// kafka_port is required even when every entry names its own port: one
// rule for the four required keys.
Result<std::string> BootstrapServers(std::string_view endpoint, std::string_view port);

// BootstrapServers of the configured kafka_endpoint and kafka_port. When
// they cannot be used, ends the process: the error on standard error,
// exit status 2, as for any configuration riskd cannot start with.
// REQUIRES: InitConfig has run.
std::string ConfiguredBootstrapServers();

}  // namespace riskd::connector
