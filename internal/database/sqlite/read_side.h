// ReadSide: the reads of ./data/local.db, for any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/database/sqlite/cached_connection.h"
#include "internal/database/store_engine.h"
#include "internal/status/status.h"
#include "internal/structs/user.h"

namespace riskd::database {

// Each calling thread reads on a connection of its own, opened on its first
// read and kept, with its prepared statements, until the thread ends. So
// reads never wait for each other inside the process, and a read that waits
// on a file lock holds up only its own thread.
//
// Thread safety: any number of threads may call at once.
class ReadSide final : public ReadEngine {
 public:
  explicit ReadSide(std::string path);
  ReadSide(const ReadSide&) = delete;
  ReadSide& operator=(const ReadSide&) = delete;

  // Whether at least one row has this user_id, or the count's failure
  // (logged).
  Result<bool> UserExists(const std::string& user_id);
  // True when at least one row has this user_id; false when none has, or
  // when the count fails (logged).
  bool CheckIfUserExists(const std::string& user_id);

  // The earliest-inserted row of this user, its times rendered by the
  // read-back rule. Errors are logged; no row gives
  // "sql: no rows in result set".
  Result<structs::User> GetUser(const std::string& user_id);

  // One read transaction for the whole batch: first the quick way
  // (FindUsersWithoutWaiting); when that fails, each id is asked as
  // UserExists, then GetUser for one that has a row, which wait for the
  // file's lock and log their failures as they always have. Inside a read
  // transaction the caller holds (ReadTogether), it joins that one.
  Result<Found> FindUsers(std::span<const std::string> user_ids) override;

  // What FindUsers answers, one statement per id in one read transaction
  // that never waits for the file's lock and logs nothing: the quick way
  // for a caller that, when it fails, asks again the usual way.
  Result<Found> FindUsersWithoutWaiting(std::span<const std::string> user_ids);

  // Start and end a read transaction on the calling thread's connection
  // (ReadTogether in database.h). The Begins answer whether one was
  // started; End is called only after a Begin that answered true.
  bool BeginReadTransaction();
  // Also takes the file's read lock, without waiting; answers false, with
  // no transaction left open, when it is not free.
  bool BeginLockedReadTransaction();
  void EndReadTransaction();

 private:
  CachedConnection& ThreadConnection();
  // The usual way of FindUsers, after the quick one failed.
  Result<Found> FindUsersApart(std::span<const std::string> user_ids);
  // kSelectUser's answer for one id, on the calling thread's open
  // connection.
  Result<std::optional<structs::User>> SelectUser(const std::string& user_id);

  const uint64_t id_;  // tells this store's thread connections from others'
  const std::string path_;
};

}  // namespace riskd::database
