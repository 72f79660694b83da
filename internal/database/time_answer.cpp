#include "internal/database/time_answer.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/database/real_text.h"
#include "internal/database/stored_time.h"

namespace riskd::database {
namespace {

struct ValueFree {
  void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
};

// What SQLite does to a REAL bound for a NUMERIC column
// (sqlite3VdbeIntegerAffinity): an integer when the value has no fraction
// and lies strictly inside the int64 range.
std::optional<int64_t> AsInteger(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!(value > -kTwoTo63 && value < kTwoTo63)) return std::nullopt;
  const auto integer = static_cast<int64_t>(value);
  if (static_cast<double>(integer) != value || integer == INT64_MIN || integer == INT64_MAX) {
    return std::nullopt;
  }
  return integer;
}

}  // namespace

Result<TimeAnswers> TimeAnswers::Open() {
  Result<Connection> db = Connection::Open(":memory:", SQLITE_OPEN_READWRITE);
  if (!db.ok()) return db.status();
  Result<Statement> echo = Statement::Prepare(db.value().get(), "SELECT ?");
  if (!echo.ok()) return echo.status();
  return TimeAnswers(std::move(db.value()), std::move(echo.value()));
}

std::string TimeAnswers::For(std::string_view timestamp) {
  const Param params[] = {timestamp};
  std::unique_ptr<sqlite3_value, ValueFree> value;
  if (echo_.Bind(params).ok() && echo_.Step().ok())
    value.reset(sqlite3_value_dup(echo_.ColumnValue(0)));
  echo_.Reset();
  // Only out of memory gets here: the text then counts as a text.
  if (!value) return RenderTime(TimeFromStoredText(timestamp));
  switch (sqlite3_value_numeric_type(value.get())) {
    case SQLITE_INTEGER:
      return RenderTime(TimeFromStoredInteger(sqlite3_value_int64(value.get())));
    case SQLITE_FLOAT: {
      const double real = sqlite3_value_double(value.get());
      if (const std::optional<int64_t> integer = AsInteger(real)) {
        return RenderTime(TimeFromStoredInteger(*integer));
      }
      return ShortestRealText(real);
    }
    default:
      return RenderTime(TimeFromStoredText(timestamp));
  }
}

}  // namespace riskd::database
