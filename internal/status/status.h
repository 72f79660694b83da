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
//
// A failure may also say how far it reaches (FailureScope), for callers that
// must choose between trying the same work again later and giving up on the
// one item that failed.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace riskd {

enum class FailureScope : uint8_t {
  // Something every item needs (a store, a file system, the process's
  // descriptors or memory) is not usable now: the same work may well
  // succeed later, so it must be kept, not given up.
  kShared,
  // This item's own values were refused: it will fail again, and other
  // items are not affected.
  kItem,
  // The item belongs to work another process has taken over since (a Kafka
  // partition now claimed by another instance on a shared store): it must
  // be neither applied nor retried, and is no failure of its own. Its new
  // owner does it.
  kMoved,
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  // A failure that does not say how far it reaches counts as kShared: a
  // caller that retries never gives up work over a failure nobody
  // understood.
  static Status Error(std::string text, FailureScope scope = FailureScope::kShared) {
    return Status(std::move(text), scope);
  }

  bool ok() const { return !text_.has_value(); }
  // REQUIRES: !ok()
  FailureScope scope() const { return scope_; }
  // The failure's text; empty on success.
  const std::string& text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

 private:
  Status(std::string text, FailureScope scope) : text_(std::move(text)), scope_(scope) {}
  std::optional<std::string> text_;
  FailureScope scope_ = FailureScope::kShared;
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
  Result(T value) : value_(std::move(value)) {}       // NOLINT: implicit by design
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
