// UserIngest: the events of one whole-process test of a shared store, and
// the checks that none of them was lost or left at an older level.
//
//   UserIngest ingest("scale", 10000);
//   ingest.Send(0, ingest.users());
//   WaitUntilConsumed(ingest, {&riskd}, seconds(300));
//   ingest.ExpectStored();
//   ingest.ExpectAnswered(port);
//
// Each of `users` users is sent kSteps events keyed by the user, so a user's
// events share a partition and are read in the order sent. User i's level
// at step s is s plus a number of its own, so no two neighbours end at the
// same level and a record answered for the wrong user or at an older step
// shows. A user's events are sent one after the other: wherever the ingest
// is cut, the events in flight include users' last ones, whose loss no
// later event would hide. A test may send the steps in rounds (SendSteps),
// so that the last round's levels are the ones to end at.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "tests/support/group_offsets.h"
#include "tests/support/riskd_process.h"

namespace riskd::testing {

inline constexpr char kRiskdGroup[] = "kafka_scanner_clients";

// riskd on the test PostgreSQL server (`uri`, PostgresUri() when empty),
// answering on 127.0.0.1:`port`.
RiskdProcess::Options SharedStoreOptions(int port, const std::string& uri = "");

// A time that needs no conversion on its way back: the store answers it
// as sent. Steps sort as their times do.
std::string StepTimestamp(int step);

class UserIngest {
 public:
  UserIngest(const std::string& prefix, int users);

  std::string User(int i) const { return std::to_string(i) + "-" + suffix_; }
  static int64_t Level(int i, int step) { return (i % 7) * 100 + step; }

  static constexpr int kSteps = 10;
  static constexpr int kLastStep = kSteps - 1;

  int users() const { return users_; }

  // Sends every event of users [first, end); the broker holds them all on
  // return.
  void Send(int first, int end) { SendSteps(first, end, 0, kSteps); }
  // Sends the events of steps [first_step, end_step) of users [first, end),
  // user by user.
  void SendSteps(int first, int end, int first_step, int end_step);

  // For each partition, the offset after the last event sent.
  const PartitionOffsets& end() const { return end_; }

  // How many of this ingest's users have a row.
  int64_t Rows() const { return Count(""); }

  // One row per user, made by its first event and carrying the last step
  // sent (kLastStep unless `last_step` says otherwise).
  void ExpectStored(int last_step = kLastStep) const;

  // Asks the riskd at `port` for every user, on one kept-alive connection
  // with requests pipelined a round at a time, and expects each user's
  // record at its last step sent.
  void ExpectAnswered(int port, int last_step = kLastStep) const;

  std::string Record(int i, int last_step = kLastStep) const;

 private:
  // Rows of this ingest's users meeting `condition` ("" or " AND ...").
  int64_t Count(const std::string& condition) const;

  std::string suffix_;
  int users_;
  PartitionOffsets end_;
};

// Waits until the group has committed every event of `ingest` (each is
// applied before its offset is committed) and the instances' logs have
// settled, so no write of theirs is still under way.
void WaitUntilConsumed(const UserIngest& ingest, std::initializer_list<RiskdProcess*> instances,
                       std::chrono::milliseconds timeout);

// True when the SQLite store at `db` has applied every event of `end`: its
// position of each partition is at least that partition's end.
bool StorePositionsReach(const std::string& db, const PartitionOffsets& end);

// The group's committed offsets summed, once `riskd`, idle, has committed
// everything it read: events produced after this point are the test's own.
int64_t SettledGroupEnd(RiskdProcess& riskd);

}  // namespace riskd::testing
