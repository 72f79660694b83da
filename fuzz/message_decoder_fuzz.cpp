// connector::DecodeMessage against the reference decoder: on every input
// both must accept or both refuse, and accepted records must agree in every
// field. The value of an event comes from any producer on the topic, so
// this is the service's widest door for hostile bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/reference_message_decoder.h"
#include "internal/connector/message_decoder.h"

namespace {

[[noreturn]] void Mismatch(std::string_view input, const char* what, const std::string& service,
                           const std::string& reference) {
  std::fprintf(stderr, "DecodeMessage disagrees with the reference on %s\n  input: %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::fprintf(stderr, "  service:   %s\n  reference: %s\n", service.c_str(), reference.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const riskd::Result<riskd::structs::Message> got = riskd::connector::DecodeMessage(input);
  const std::optional<riskd::fuzz::ReferenceMessage> want =
      riskd::fuzz::ReferenceDecodeMessage(input);

  if (got.ok() != want.has_value()) {
    Mismatch(input, "the verdict", got.ok() ? "accepted" : "refused: " + got.status().text(),
             want ? "accepted" : "refused");
  }
  if (input.empty() && got.status().text() != "unexpected end of JSON input") {
    Mismatch(input, "the empty value's fault", got.status().text(), "unexpected end of JSON input");
  }
  if (!got.ok()) return 0;
  const riskd::structs::Message& message = got.value();
  if (message.UserID != want->user_id) Mismatch(input, "UserID", message.UserID, want->user_id);
  if (message.Timestamp != want->timestamp) {
    Mismatch(input, "Timestamp", message.Timestamp, want->timestamp);
  }
  if (message.RiskLevel != want->risk_level) {
    Mismatch(input, "RiskLevel", std::to_string(message.RiskLevel),
             std::to_string(want->risk_level));
  }
  return 0;
}
