/*
 * Builds a librdkafka configuration for the test broker's plaintext port, applies the caller's
 * settings, and turns it into a client handle. A rejected property fails the test but does not
 * stop the setup.
 */
#include "tests/support/test_kafka_client.h"

#include <gtest/gtest.h>

#include "tests/support/test_broker.h"

namespace riskd::testing {

rd_kafka_t* NewTestKafkaClient(rd_kafka_type_t type, const char* what,
                               const TestKafkaProperties& properties,
                               const std::function<void(rd_kafka_conf_t*)>& configure) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::string servers = std::string(kBrokerHost) + ":" + std::to_string(kBrokerPlaintextPort);
  char error[512];
  if (rd_kafka_conf_set(conf, "bootstrap.servers", servers.c_str(), error, sizeof error) !=
      RD_KAFKA_CONF_OK) {
    ADD_FAILURE() << what << " bootstrap.servers: " << error;
  }
  for (const auto& [name, value] : properties) {
    if (rd_kafka_conf_set(conf, name, value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) {
      ADD_FAILURE() << what << " property " << name << ": " << error;
    }
  }
  // Runs after the properties, so it can override them.
  if (configure) configure(conf);
  rd_kafka_t* handle = rd_kafka_new(type, conf, error, sizeof error);
  if (handle == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds, so on failure it must be destroyed here.
    rd_kafka_conf_destroy(conf);
    ADD_FAILURE() << what << ": " << error;
  }
  return handle;
}

}  // namespace riskd::testing
