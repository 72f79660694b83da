#include "internal/database/postgres/pg_schema.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/database/postgres/pg_interrupt.h"
#include "internal/database/postgres/pg_queries.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

struct SchemaState {
  bool users = false;
  bool user_key = false;
  bool claims = false;
};

// The answer to kPgSchemaState.
Result<SchemaState> StateFrom(const Result<PgResult>& state) {
  if (!state.ok()) return state.status();
  const PGresult* row = state.value().get();
  if (PQntuples(row) != 1) return Status::Error("the store's catalog gave no answer");
  const auto yes = [row](int column) { return PQgetvalue(row, 0, column)[0] == 't'; };
  return SchemaState{yes(0), yes(1), yes(2)};
}

Result<SchemaState> ReadState(PgConnection& connection) {
  return StateFrom(connection.Exec(kPgSchemaState));
}

Status Make(PgConnection& connection, const char* sql, const char* table) {
  Result<PgResult> made = connection.Exec(sql);
  if (made.ok()) return Status();
  return Status::Error(std::string("the table ") + table +
                       " is missing and could not be made (riskd makes its tables when missing, "
                       "which needs CREATE on the schema): " +
                       made.status().text());
}

// The migration's statements, once the transaction holds the table's lock.
Status MigrateLocked(PgInterruptible& statements, bool& migrated) {
  Result<SchemaState> state = StateFrom(statements.Exec(kPgSchemaState));
  if (!state.ok()) return state.status();
  if (state.value().user_key) return Status();  // another instance migrated it meanwhile
  migrated = true;
  LOG_MESSAGE(LogLevel::kInfo,
              "The table users has an earlier release's layout: migrating it in one transaction "
              "(every row is kept; queries answer 503 and events are held until it commits; a "
              "shutdown meanwhile cancels it and leaves the table as it was).");
  Result<PgResult> primary_key = statements.Exec(kPgOldPrimaryKey);
  if (!primary_key.ok()) return primary_key.status();
  std::string key_by_user_key = "ALTER TABLE users ";
  if (PQntuples(primary_key.value().get()) == 1) {
    key_by_user_key += "DROP CONSTRAINT ";
    key_by_user_key += PQgetvalue(primary_key.value().get(), 0, 0);
    key_by_user_key += ", ";
  }
  key_by_user_key += kPgKeyByUserKey;
  for (const char* sql : {kPgAddUserKey, kPgFillUserKey, key_by_user_key.c_str()}) {
    if (Result<PgResult> done = statements.Exec(sql); !done.ok()) return done.status();
  }
  return Status();
}

// A role that may not change the table is told what to do; any other
// failure (the server gone, a lock held elsewhere) is named as it is and
// the migration tried again with the writer's next attempt.
bool RefusedForPrivilege(const Status& failure) {
  return failure.text().find("must be owner") != std::string::npos ||
         failure.text().find("permission denied") != std::string::npos;
}

// What a failed migration says: what was left as it was, and what happens
// next.
std::string MigrationFailureText(const Status& failure) {
  if (PgInterruptible::Interrupted()) {
    return "The migration of the table users was cancelled by the shutdown and rolled back: "
           "the table keeps its earlier layout and every row, and the next start migrates it "
           "again (" + failure.text() + ")";
  }
  std::string text =
      "The table users has an earlier release's layout (keyed by user_id, which refuses long ids) "
      "and could not be migrated: " +
      failure.text();
  text += RefusedForPrivilege(failure)
              ? ". Run riskd once with a role that owns users: it migrates the table in one "
                "transaction and keeps every row."
              : ". Nothing was changed; the migration is tried again.";
  return text;
}

Status MigrateUsers(PgConnection& connection) {
  const auto began = std::chrono::steady_clock::now();
  bool migrated = false;
  // Its statements, the wait for the lock included, are the ones a
  // shutdown cancels: a big table takes longer than the shutdown's bound.
  PgInterruptible statements(connection);
  const Status status = InTransaction(connection, [&statements, &migrated] {
    // The writer's statement time-out is for one group of events; a table
    // of millions of rows takes longer, and cancelling it at the bound
    // would roll it back and start it again for ever. Only this
    // transaction goes without it.
    for (const char* sql : {kPgNoStatementTimeout, kPgLockUsers}) {
      if (Result<PgResult> done = statements.Exec(sql); !done.ok()) return done.status();
    }
    return MigrateLocked(statements, migrated);
  });
  if (!status.ok()) return Status::Error(MigrationFailureText(status));
  if (migrated) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
    LOG_MESSAGE(LogLevel::kInfo, "The table users was migrated in ", seconds, " s.");
  }
  return status;
}

// A new store: its tables in one transaction, positions included, so that
// it never looks like a store of a riskd that kept no positions (which
// would take the group's committed offsets for its own).
Status MakeNewStore(PgConnection& connection) {
  return InTransaction(connection, [&connection] {
    Status status = Make(connection, kPgCreateUsersTable, "users");
    if (status.ok()) status = Make(connection, kPgCreateClaimsTable, "partition_claims");
    return status;
  });
}

Status MakeClaimsOfAnEarlierStore(PgConnection& connection) {
  return InTransaction(connection, [&connection] {
    Status status = Make(connection, kPgCreateClaimsTable, "partition_claims");
    if (status.ok()) status = Make(connection, kPgMarkPositionsNotTaken, "partition_claims");
    return status;
  });
}

Status EnsureTables(PgConnection& connection) {
  Result<SchemaState> state = ReadState(connection);
  if (!state.ok()) return state.status();
  if (!state.value().users) {
    return MakeNewStore(connection);
  } else if (!state.value().user_key) {
    if (Status migrated = MigrateUsers(connection); !migrated.ok()) return migrated;
  }
  // A store that has users and no claims predates both: its claims are
  // made marked, so that it takes over the group's committed offsets
  // before anything is read (pg_positions.h), rather than read it all again.
  if (!state.value().claims) return MakeClaimsOfAnEarlierStore(connection);
  return Status();
}

}  // namespace

Status EnsurePgSchema(PgConnection& connection) {
  // Whatever its code (two instances making a table at once may meet a
  // unique violation in the catalog), a schema failure is no event's fault.
  Status status = EnsureTables(connection);
  if (status.ok()) return status;
  return Status::Error(status.text(), FailureScope::kShared);
}

}  // namespace riskd::database
