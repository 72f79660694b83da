/*
 * Paces the questions about the topic and turns each answer into a change to report, until the
 * first sighting sets seen_ and Due stays false.
 */
#include "internal/connector/topic_watch.h"

namespace riskd::connector {

bool TopicWatch::Due(Clock::time_point now) const {
  return !seen_ && (!asked_ || now - *asked_ >= kAskEvery);
}

TopicWatch::Change TopicWatch::Answer(std::optional<bool> exists, Clock::time_point now) {
  // Set even when no answer came, so a silent broker too is asked again only after kAskEvery.
  asked_ = now;
  if (!exists) return Change::kNone;
  if (*exists) {
    seen_ = true;
    const bool was_missing = missing_;
    missing_ = false;
    return was_missing ? Change::kAppeared : Change::kNone;
  }
  missing_ = true;
  if (warned_ && now - *warned_ < kWarnEvery) return Change::kNone;
  warned_ = now;
  return Change::kWarnMissing;
}

}  // namespace riskd::connector
