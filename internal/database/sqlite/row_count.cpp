/*
 * Runs one counting statement the connection keeps prepared: binds the parameters, steps once and
 * reads column 0, logging a failure at whichever stage before returning it.
 */
#include "internal/database/sqlite/row_count.h"

namespace riskd::database {
namespace {
constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;
}  // namespace

Result<int64_t> getRowCount(CachedConnection& connection, std::string_view counting,
                            std::span<const Param> params, RecordSink& sink) {
  Result<Statement*> prepared = connection.Prepared(counting);
  if (!prepared.ok()) {
    STORE_LOG(sink, LogLevel::kError,
              "There was an issue preparing the query for counting rows. The error was: ",
              prepared.status());
    return prepared.status();
  }
  Statement& statement = *prepared.value();
  // Made before Bind so that each return below, failures included, drops the bound texts and any
  // read lock; the count is copied out before this resets.
  ResetOnExit reset(statement);
  Status bound = statement.Bind(params);
  // A failed Bind skips the step and takes the same path as a failed one.
  Result<bool> row = bound.ok() ? statement.Step() : Result<bool>(bound);
  if (row.ok() && !row.value()) row = Status::Error("sql: no rows in result set");
  if (!row.ok()) {
    STORE_LOG(
        sink, LogLevel::kError,
        "There was an issue executing the query for counting rows. The error was: ", row.status());
    return row.status();
  }
  return statement.ColumnInt64(0);
}

}  // namespace riskd::database
