// ReadSide: the reads of ./data/local.db, for any thread.
#pragma once

#include <cstdint>
#include <optional>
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

  // UserExists, then GetUser for a user that has a row, in one read
  // transaction.
  Result<std::optional<structs::User>> FindUser(const std::string& user_id) override;

  // What FindUser answers, in one statement that never waits for the
  // file's lock and logs nothing: the quick way for a caller that, when it
  // fails, asks again the usual way (which waits and logs as ever).
  Result<std::optional<structs::User>> FindUserWithoutWaiting(const std::string& user_id);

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

  const uint64_t id_;  // tells this store's thread connections from others'
  const std::string path_;
};

}  // namespace riskd::database
