// TopicWatch: whether the topic riskd reads exists on the broker, asked
// until it has been seen once. riskd never creates the topic; without it a
// subscribed consumer waits silently (librdkafka's "Subscribed topic not
// available" aside), never holds a partition and is never ready. The watch
// says so in a warning record once a minute, and /readyz names the topic.
//
// Only the main queue's server uses it (one thread); it holds no handle:
// the server asks the broker and hands the answer in.
#pragma once

#include <chrono>
#include <optional>

namespace riskd::connector {

class TopicWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Between questions while the topic has not been seen.
  static constexpr std::chrono::seconds kAskEvery{10};
  // Between warning records while it is missing.
  static constexpr std::chrono::seconds kWarnEvery{60};

  enum class Change {
    kNone,
    kWarnMissing,  // write the warning (the first one, or a minute after the last)
    kAppeared,     // missing before, there now
  };

  // Whether to ask the broker at `now`: at once, then every kAskEvery until
  // the topic has been seen; never after.
  bool Due(Clock::time_point now) const;

  // The broker's answer at `now`: whether the topic exists, nullopt when
  // the broker did not answer (which says nothing about the topic).
  Change Answer(std::optional<bool> exists, Clock::time_point now);

  // The topic was found missing at the last answer and not seen since.
  bool missing() const { return missing_; }

 private:
  bool seen_ = false;
  bool missing_ = false;
  std::optional<Clock::time_point> asked_;
  std::optional<Clock::time_point> warned_;
};

}  // namespace riskd::connector
