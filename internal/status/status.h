// Error values returned to callers that act on them.
//
// A Status is empty on success and carries the failure's text otherwise; the
// text is what the service writes into its log messages, so it is the whole
// description of the fault (no codes to look up elsewhere).
//
//   riskd::Status s = DoThing();
//   if (!s.ok()) LOG_MESSAGE(LogLevel::kError, "Thing failed: ", s);
//
// Result<T> is a value or a Status, for operations that produce something.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace riskd {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Error(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !text_.has_value(); }
  // The failure's text; empty on success.
  const std::string& text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

 private:
  explicit Status(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

// A failed system call on a path, as "<operation> <path>: <system reason>",
// for example "open ./config/config.yaml: Permission denied".
inline Status ErrnoError(std::string_view operation, std::string_view path, int errno_value) {
  char buffer[128];
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += ::strerror_r(errno_value, buffer, sizeof buffer);  // GNU form: returns the text
  return Status::Error(std::move(text));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return error_.ok(); }
  const Status& status() const { return error_; }
  // REQUIRES: ok()
  T& value() { return *value_; }
  const T& value() const { return *value_; }

 private:
  std::optional<T> value_;
  Status error_;
};

}  // namespace riskd
