// The counting read behind the existence test.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/database/sqlite/cached_connection.h"
#include "internal/database/record_sink.h"
#include "internal/database/sqlite/statement.h"
#include "internal/status/status.h"

namespace riskd::database {

// The number a counting statement (one row, one column) yields for
// `params`, run on `connection` outside any transaction of its own. When
// preparing (opening included), running or reading the count fails, the
// failure is logged to `sink` at error and returned: a reader may take it
// as 0, a writer must not (the user may well have a row).
Result<int64_t> getRowCount(CachedConnection& connection, std::string_view counting,
                            std::span<const Param> params, RecordSink& sink);

}  // namespace riskd::database
