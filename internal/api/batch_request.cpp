#include "internal/api/batch_request.h"

#include <simdjson.h>

#include <array>
#include <atomic>
#include <chrono>

#include "internal/api/error_reply.h"
#include "internal/connector/json_repair.h"
#include "internal/logs/logger.h"

namespace riskd::api {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/api";
using logs::LogLevel;

struct Refusal {
  int status;
  std::string_view what;
};

// Indexed by BadBatch.
constexpr std::array<Refusal, kBadBatchKinds> kRefusals = {{
    {405, "method not allowed: use POST"},
    {415, "Content-Type must be application/json"},
    {413, "request body larger than 1048576 bytes"},
    {400, "request body is not JSON"},
    {400, "request body is not a JSON object"},
    {400, "user_ids is missing"},
    {400, "user_ids is not a list of strings"},
    {413, "more than 1000 user_ids"},
}};

// When each kind was last logged, in steady_clock ticks; 0: never.
std::array<std::atomic<int64_t>, kBadBatchKinds> last_logged{};

// True for the caller that may log this kind now: the first, then one a
// minute. A lost race only skips a record.
bool TakeLogTurn(BadBatch why) {
  std::atomic<int64_t>& last = last_logged[static_cast<size_t>(why)];
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t seen = last.load(std::memory_order_relaxed);
  const int64_t minute =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1))
          .count();
  if (seen != 0 && now - seen < minute) return false;
  return last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// application/json, any case, with or without parameters (charset).
bool IsJsonMediaType(std::string_view content_type) {
  constexpr std::string_view kJson = "application/json";
  const size_t end = content_type.find(';');
  std::string_view type = content_type.substr(0, end);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  if (type.size() != kJson.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    if (Lower(type[i]) != kJson[i]) return false;
  }
  return true;
}

}  // namespace

std::variant<std::vector<std::string>, BadBatch> ParseBatchRequest(std::string_view content_type,
                                                                   std::string_view body) {
  if (!IsJsonMediaType(content_type)) return BadBatch::kContentType;
  if (body.size() > kMaxBatchBodyBytes) return BadBatch::kBodyTooLarge;
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
    // Rare: well-formed JSON simdjson cannot take (an integer past 64 bits
    // anywhere, bytes that are not UTF-8 in a string) is read as the
    // consumer reads such an event, so an id asked for is the id stored.
    const Result<std::string> repaired = connector::RepairJson(body);
    if (!repaired.ok() || parser.parse(repaired.value()).get(root) != simdjson::SUCCESS) {
      return BadBatch::kNotJson;
    }
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return BadBatch::kNotObject;
  simdjson::dom::element listed;
  if (object.at_key("user_ids").get(listed) != simdjson::SUCCESS) return BadBatch::kNoUserIds;
  simdjson::dom::array list;
  if (listed.get_array().get(list) != simdjson::SUCCESS) return BadBatch::kNotStrings;
  if (list.size() > kMaxBatchIds) return BadBatch::kTooManyIds;
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const simdjson::dom::element item : list) {
    std::string_view id;
    if (item.get_string().get(id) != simdjson::SUCCESS) return BadBatch::kNotStrings;
    ids.emplace_back(id);
  }
  return ids;
}

Reply RefuseBatch(BadBatch why) {
  const Refusal& refusal = kRefusals[static_cast<size_t>(why)];
  if (TakeLogTurn(why)) {
    LOG_MESSAGE(LogLevel::kWarning, "A request to /risk/scores was refused with ", refusal.status,
                ": ", refusal.what, " (logged at most once a minute for this reason).");
  }
  Reply reply = ErrorReply(refusal.status, refusal.what);
  if (why == BadBatch::kMethod) reply.allow = "POST";
  return reply;
}

}  // namespace riskd::api
