/*
 * Opens the store connection lazily and keeps prepared statements by their SQL text; Prepared goes
 * through Get only when the text is new.
 */
#include "internal/database/sqlite/cached_connection.h"

#include "internal/database/sqlite/open_store_connection.h"

namespace riskd::database {

Result<Connection*> CachedConnection::Get(int busy_timeout_ms) {
  if (!connection_) {
    Result<Connection> opened = OpenStoreConnection(path_, busy_timeout_ms);
    if (!opened.ok()) return opened.status();
    for (const char* statement : setup_) {
      if (Status status = opened.value().Exec(statement); !status.ok()) return status;
    }
    // Kept only once every set-up statement has succeeded: after a failure the local connection
    // closes itself and the next call starts afresh.
    connection_.emplace(std::move(opened.value()));
  }
  return &*connection_;
}

void CachedConnection::Close() {
  statements_.clear();
  connection_.reset();
}

Result<Statement*> CachedConnection::Prepared(std::string_view sql) {
  // Matched by exact text. The unique_ptr keeps returned pointers valid when the vector grows,
  // until Close.
  for (auto& [text, statement] : statements_) {
    if (text == sql) return statement.get();
  }
  Result<Connection*> connection = Get();
  if (!connection.ok()) return connection.status();
  Result<Statement> prepared = Statement::Prepare(connection.value()->get(), sql);
  if (!prepared.ok()) return prepared.status();
  statements_.emplace_back(std::string(sql),
                           std::make_unique<Statement>(std::move(prepared.value())));
  return statements_.back().second.get();
}

}  // namespace riskd::database
