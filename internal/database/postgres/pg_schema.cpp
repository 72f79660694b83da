#include "internal/database/postgres/pg_schema.h"

#include <string>

#include "internal/database/postgres/pg_queries.h"

namespace riskd::database {
namespace {

struct SchemaState {
  bool users = false;
  bool user_key = false;
  bool claims = false;
};

Result<SchemaState> ReadState(PgConnection& connection) {
  Result<PgResult> state = connection.Exec(kPgSchemaState);
  if (!state.ok()) return state.status();
  const PGresult* row = state.value().get();
  if (PQntuples(row) != 1) return Status::Error("the store's catalog gave no answer");
  const auto yes = [row](int column) { return PQgetvalue(row, 0, column)[0] == 't'; };
  return SchemaState{yes(0), yes(1), yes(2)};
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
Status MigrateLocked(PgConnection& connection) {
  Result<SchemaState> state = ReadState(connection);
  if (!state.ok()) return state.status();
  if (state.value().user_key) return Status();  // another instance migrated it meanwhile
  Result<PgResult> primary_key = connection.Exec(kPgOldPrimaryKey);
  if (!primary_key.ok()) return primary_key.status();
  std::string key_by_user_key = "ALTER TABLE users ";
  if (PQntuples(primary_key.value().get()) == 1) {
    key_by_user_key += "DROP CONSTRAINT ";
    key_by_user_key += PQgetvalue(primary_key.value().get(), 0, 0);
    key_by_user_key += ", ";
  }
  key_by_user_key += kPgKeyByUserKey;
  for (const char* sql : {kPgAddUserKey, kPgFillUserKey, key_by_user_key.c_str()}) {
    if (Result<PgResult> done = connection.Exec(sql); !done.ok()) return done.status();
  }
  return Status();
}

Status MigrateUsers(PgConnection& connection) {
  Status status;
  if (Result<PgResult> begun = connection.Exec("BEGIN"); !begun.ok()) return begun.status();
  if (Result<PgResult> locked = connection.Exec(kPgLockUsers); !locked.ok()) {
    status = locked.status();
  } else {
    status = MigrateLocked(connection);
  }
  if (status.ok()) {
    if (Result<PgResult> committed = connection.Exec("COMMIT"); !committed.ok()) {
      status = committed.status();
    }
  }
  if (status.ok()) return status;
  if (!connection.Broken()) (void)connection.Exec("ROLLBACK");
  return Status::Error(
      "The table users has an earlier release's layout (keyed by user_id, which refuses long ids) "
      "and could not be migrated: " +
      status.text() +
      ". Run riskd once with a role that owns users: it migrates the table in one transaction "
      "and keeps every row.");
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
