// The pieces a log message is made of, and how they are joined.
//
// A piece is either text (copied unchanged) or a value: an integer, an error
// value (its text) or a Message (its text form). Pieces are joined with
// nothing between them, except that two adjacent values get one space.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>

#include "internal/status/status.h"
#include "internal/structs/message.h"

namespace riskd::logs {

class LogPiece {
 public:
  LogPiece(std::string_view text) : rendered_(text), is_text_(true) {}  // NOLINT
  LogPiece(const std::string& text) : rendered_(text), is_text_(true) {}  // NOLINT
  LogPiece(const char* text) : rendered_(text), is_text_(true) {}  // NOLINT
  template <std::integral Int>
    requires(!std::same_as<Int, bool> && !std::same_as<Int, char>)
  LogPiece(Int value) : owned_(std::to_string(value)), rendered_(owned_), is_text_(false) {}  // NOLINT
  LogPiece(const Status& error) : rendered_(error.text()), is_text_(false) {}  // NOLINT
  LogPiece(const structs::Message& message)  // NOLINT
      : owned_(structs::TextForm(message)), rendered_(owned_), is_text_(false) {}

  LogPiece(const LogPiece&) = delete;
  LogPiece& operator=(const LogPiece&) = delete;

  std::string_view rendered() const { return rendered_; }
  bool is_text() const { return is_text_; }

 private:
  std::string owned_;
  std::string_view rendered_;  // points into owned_ or the caller's text
  bool is_text_;
};

std::string JoinPieces(std::span<const LogPiece> pieces);

}  // namespace riskd::logs
