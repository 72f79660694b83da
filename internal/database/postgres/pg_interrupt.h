// The one way the shutdown interrupts a long statement of the shared store.
//
// Work that can outlast the shutdown's bound (the migration of an earlier
// release's users: minutes on a big table) runs its statements through a
// PgInterruptible. InterruptPgStatements cancels the statement each one is
// running (the server fails it with 57014 and the transaction rolls back
// with ROLLBACK, or when the connection closes) and refuses every statement
// sent through one from then on, for the rest of the process: once the
// shutdown has begun nothing long starts again, and a cancel that reached
// the server between two statements, which the server ignores, is made up
// for by the refusal of the next. The writer's own statements are bounded
// by its statement time-out and are not interrupted: the shutdown waits for
// them as ever.
#pragma once

#include "internal/database/postgres/pg_connection.h"
#include "internal/status/status.h"

namespace riskd::database {

// Registers `connection` for as long as it lives. Used by the thread that
// owns the connection; REQUIRES: outlived by `connection`.
class PgInterruptible {
 public:
  explicit PgInterruptible(PgConnection& connection);
  ~PgInterruptible();
  PgInterruptible(const PgInterruptible&) = delete;
  PgInterruptible& operator=(const PgInterruptible&) = delete;

  // Exec, unless interrupted: then a store-wide failure, nothing sent.
  Result<PgResult> Exec(const char* sql);
  // True once InterruptPgStatements has run.
  static bool Interrupted();

 private:
  PgConnection& connection_;
  const PgCancel cancel_;
};

// Cancels every registered connection's running statement and refuses
// later ones. Any thread; may wait for the server to take the cancel.
void InterruptPgStatements();

}  // namespace riskd::database
