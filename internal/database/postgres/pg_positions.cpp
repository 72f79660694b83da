#include "internal/database/postgres/pg_positions.h"

#include <charconv>
#include <chrono>
#include <string_view>

#include "internal/database/postgres/pg_queries.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

// A server that holds a lock this long is a failure like any other: the
// consumer tries again.
constexpr PgStatementLimits kLimits{.statement = std::chrono::seconds(30),
                                    .lock = std::chrono::seconds(10)};

Status Shared(const Status& failure) {
  return Status::Error(failure.text(), FailureScope::kShared);
}

std::string_view Field(const PGresult* rows, int row, int column) {
  return std::string_view(PQgetvalue(rows, row, column),
                          static_cast<size_t>(PQgetlength(rows, row, column)));
}

bool Yes(const PGresult* rows, int column) { return Field(rows, 0, column) == "t"; }

struct State {
  bool users = false;
  bool claims = false;
  bool positions = false;  // the column
  bool not_taken = false;  // the marker row
  // Users, and positions not yet taken over from the group.
  bool Predates() const { return users && (!positions || not_taken); }
};

Result<State> ReadState(PgConnection& connection) {
  Result<PgResult> state = connection.Exec(kPgPositionsState);
  if (!state.ok()) return Shared(state.status());
  const PGresult* rows = state.value().get();
  if (PQntuples(rows) != 1) return Status::Error("the store's catalog gave no answer");
  State found{Yes(rows, 0), Yes(rows, 1), Yes(rows, 2)};
  if (!found.claims) return found;
  Result<PgResult> marker = connection.Exec(kPgPositionsNotTaken);
  if (!marker.ok()) return Shared(marker.status());
  if (PQntuples(marker.value().get()) != 1) return Status::Error("the marker query gave no row");
  found.not_taken = Yes(marker.value().get(), 0);
  return found;
}

Result<structs::StoredPositions> ReadOn(PgConnection& connection) {
  Result<State> state = ReadState(connection);
  if (!state.ok()) return state.status();
  structs::StoredPositions stored;
  stored.predates_positions = state.value().Predates();
  if (!state.value().positions || stored.predates_positions) return stored;
  Result<PgResult> selected = connection.Exec(kPgSelectPositions);
  if (!selected.ok()) return Shared(selected.status());
  const PGresult* rows = selected.value().get();
  for (int row = 0; row < PQntuples(rows); ++row) {
    int32_t partition = 0;
    int64_t offset = -1;
    const std::string_view p = Field(rows, row, 0);
    const std::string_view o = Field(rows, row, 1);
    const bool parsed = std::from_chars(p.data(), p.data() + p.size(), partition).ec ==
                            std::errc() &&
                        std::from_chars(o.data(), o.data() + o.size(), offset).ec == std::errc();
    if (!parsed || offset < 0) {
      LOG_MESSAGE(LogLevel::kWarning, "The store's position of partition ", p, " is not ",
                  "an offset (", o, "): the partition is read as if it had none.");
      continue;
    }
    stored.next[partition] = offset;
  }
  return stored;
}

// "{0,1,2}" and "{17,0,42}": the two arrays of kPgAdoptPositions.
std::pair<std::string, std::string> Arrays(const std::map<int32_t, int64_t>& committed) {
  std::string partitions = "{";
  std::string offsets = "{";
  for (const auto& [partition, offset] : committed) {
    if (offset < 0) continue;
    if (partitions.size() > 1) {
      partitions += ',';
      offsets += ',';
    }
    partitions += std::to_string(partition);
    offsets += std::to_string(offset);
  }
  return {partitions + "}", offsets + "}"};
}

Status AdoptLocked(PgConnection& connection, const std::map<int32_t, int64_t>& committed) {
  if (Result<PgResult> made = connection.Exec(kPgCreateClaimsTable); !made.ok()) {
    return made.status();
  }
  if (Result<PgResult> locked = connection.Exec(kPgLockClaims); !locked.ok()) {
    return locked.status();
  }
  Result<State> state = ReadState(connection);
  if (!state.ok()) return state.status();
  if (!state.value().Predates()) return Status();  // another instance took them over first
  if (!state.value().positions) {
    if (Result<PgResult> added = connection.Exec(kPgAddPositions); !added.ok()) {
      return added.status();
    }
  }
  const auto [partitions, offsets] = Arrays(committed);
  PgParams params;  // holds views of the two texts
  params.AddText(partitions);
  params.AddText(offsets);
  if (Result<PgResult> adopted = connection.ExecParams(kPgAdoptPositions, params, 0);
      !adopted.ok()) {
    return adopted.status();
  }
  return connection.Exec(kPgDropPositionsMarker).status();
}

}  // namespace

Result<structs::StoredPositions> PgPositions::Read() {
  Result<PgConnection> connection = PgConnection::Open(conninfo_, kLimits);
  if (!connection.ok()) return connection.status();
  return ReadOn(connection.value());
}

Result<structs::StoredPositions> PgPositions::Adopt(const std::map<int32_t, int64_t>& committed) {
  Result<PgConnection> opened = PgConnection::Open(conninfo_, kLimits);
  if (!opened.ok()) return opened.status();
  PgConnection& connection = opened.value();
  const Status adopted =
      InTransaction(connection, [&] { return AdoptLocked(connection, committed); });
  if (!adopted.ok()) return Shared(adopted);
  return ReadOn(connection);
}

}  // namespace riskd::database
