// The counting read behind the existence test.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/database/cached_connection.h"
#include "internal/database/record_sink.h"
#include "internal/database/statement.h"

namespace riskd::database {

// The number a counting statement (one row, one column) yields for
// `params`, run on `connection` outside any transaction of its own. 0 when
// preparing (opening included), running or reading the count fails; each
// failure is logged to `sink` at error.
int64_t getRowCount(CachedConnection& connection, std::string_view counting,
                    std::span<const Param> params, RecordSink& sink);

}  // namespace riskd::database
