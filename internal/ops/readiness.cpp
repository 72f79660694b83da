/*
 * Gathers the store's state, the consumer's snapshot and the shutdown flag into one Readiness, and
 * writes it as JSON that names each unmet condition.
 */
#include "internal/ops/readiness.h"

#include "internal/json/json_string.h"

namespace riskd::ops {
namespace {

// An unknown lag is written as null, so it cannot be mistaken for 0.
std::string LagJson(const std::optional<int64_t>& lag) {
  return lag ? std::to_string(*lag) : "null";
}

}  // namespace

std::string Readiness::Json() const {
  if (ready()) return R"({"ready":true,"lag":)" + LagJson(lag) + "}";
  std::string missing;
  const auto add = [&missing](const char* name) {
    if (!missing.empty()) missing += ',';
    missing += '"';
    missing += name;
    missing += '"';
  };
  // These checks mirror ready(), so a not-ready answer names at least one condition; their order
  // is the order in the JSON.
  if (shutting_down) add("shutdown");
  if (!missing_topic.empty()) add("topic");
  if (!store_usable) add("store");
  if (partitions == 0) add("assignment");
  // An unknown lag also counts as not caught up.
  if (!caught_up()) add("lag");
  std::string topic;
  if (!missing_topic.empty()) {
    topic = R"(,"topic":)";
    // Writes the quotes too, so none are added around the name.
    json::AppendString(topic, missing_topic);
  }
  return R"({"ready":false,"missing":[)" + missing + "]" + topic + R"(,"lag":)" + LagJson(lag) +
         R"(,"max_lag":)" + std::to_string(max_lag) + "}";
}

Readiness JudgeReadiness(bool store_usable, const metrics::ConsumerProgress::Snapshot& consumer,
                         int64_t max_lag, bool shutting_down) {
  return Readiness{.store_usable = store_usable,
                   .partitions = consumer.assignment.size(),
                   .lag = consumer.TotalLag(),
                   .max_lag = max_lag,
                   .shutting_down = shutting_down,
                   .missing_topic = consumer.missing_topic};
}

}  // namespace riskd::ops
