/*
 * Renders an event as log text and weighs it for the queues' byte bounds.
 */
#include "internal/structs/message.h"

namespace riskd::structs {

std::string TextForm(const Message& message) {
  std::string text;
  // 24 covers two braces, two spaces and the longest int64_t, 20 characters with its sign.
  text.reserve(message.UserID.size() + message.Timestamp.size() + 24);
  text += '{';
  text += message.UserID;
  text += ' ';
  text += std::to_string(message.RiskLevel);
  text += ' ';
  text += message.Timestamp;
  text += '}';
  return text;
}

size_t HeldBytes(const std::optional<Message>& message) {
  if (!message) return 0;
  return sizeof(Message) + message->UserID.size() + message->Timestamp.size();
}

}  // namespace riskd::structs
