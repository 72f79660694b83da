/*
 * Turns one SQLite result row into a User, choosing each conversion from the type of the value
 * actually in the row, since SQLite lets a column hold values of other types than it declares.
 * ReadUserRow drives the work: three columns go through ColumnAsText and the fourth through
 * ColumnAsInteger. The declared type matters only for text output, where it selects time
 * rendering. Failed conversions come back as a Status naming the column, built by ColumnError.
 */
#include "internal/database/sqlite/user_row.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "internal/database/real_text.h"
#include "internal/database/stored_time.h"

namespace riskd::database {
namespace {

// Asked for every column of every row read: no string is built.
bool DeclaredAsTime(std::string_view declared) {
  const auto is = [declared](std::string_view lower) {
    // The four-iterator form also compares lengths, so "dates" does not match "date". Only the
    // declared side is lowercased; the names passed in must already be lowercase.
    return std::equal(declared.begin(), declared.end(), lower.begin(), lower.end(),
                      [](char c, char l) {
                        // tolower is undefined for negative values, which a plain char may hold.
                        return std::tolower(static_cast<unsigned char>(c)) == l;
                      });
  };
  return is("date") || is("datetime") || is("timestamp");
}

Status ColumnError(const Statement& row, int column, const std::string& reason) {
  return Status::Error("sql: Scan error on column index " + std::to_string(column) + ", name \"" +
                       std::string(row.ColumnName(column)) + "\": " + reason);
}

// A whole decimal number, optionally signed, nothing else.
Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus but no plus, so one plus is dropped: "+5" parses as 5. "+-5" keeps
  // its plus and fails instead of passing as -5.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops quietly at the first non-digit, so "12x" would otherwise give 12. Syntax is
  // judged before range: an oversized number with trailing letters is reported as invalid syntax.
  if (digits.empty() || end != digits.data() + digits.size() ||
      error == std::errc::invalid_argument) {
    return Status::Error("invalid syntax");
  }
  if (error == std::errc::result_out_of_range) return Status::Error("value out of range");
  return value;
}

}  // namespace

Result<std::string> ColumnAsText(const Statement& row, int column) {
  const bool time = DeclaredAsTime(row.ColumnDeclType(column));
  switch (row.ColumnType(column)) {
    case SQLITE_INTEGER:
      if (time) return RenderTime(TimeFromStoredInteger(row.ColumnInt64(column)));
      return std::to_string(row.ColumnInt64(column));
    case SQLITE_FLOAT:
      return ShortestRealText(row.ColumnDouble(column));
    case SQLITE_TEXT:
      if (time) return RenderTime(TimeFromStoredText(row.ColumnText(column)));
      return std::string(row.ColumnText(column));
    case SQLITE_BLOB:
      return std::string(row.ColumnBlob(column));
    default:
      return ColumnError(row, column, "converting NULL to string is unsupported");
  }
}

Result<int64_t> ColumnAsInteger(const Statement& row, int column) {
  std::string text;
  switch (row.ColumnType(column)) {
    case SQLITE_INTEGER:
      return row.ColumnInt64(column);
    case SQLITE_FLOAT:
      // Going through text makes a fractional value such as 2.5 an error, where a cast would
      // truncate it.
      text = ShortestRealText(row.ColumnDouble(column));
      break;
    case SQLITE_TEXT:
      text = row.ColumnText(column);
      break;
    case SQLITE_BLOB:
      text = row.ColumnBlob(column);
      break;
    default:
      return ColumnError(row, column, "converting NULL to int64 is unsupported");
  }
  Result<int64_t> parsed = ParseInteger(text);
  if (!parsed.ok()) {
    return ColumnError(row, column,
                       "converting \"" + text + "\" to int64: " + parsed.status().text());
  }
  return parsed;
}

Status ReadUserRow(const Statement& row, structs::User& user) {
  // Indexed by column number, so this order must match the query's first three columns.
  std::string* const texts[] = {&user.UserID, &user.FirstAdded, &user.LastUpdate};
  for (int column = 0; column < 3; ++column) {
    Result<std::string> text = ColumnAsText(row, column);
    if (!text.ok()) return text.status();
    *texts[column] = std::move(text.value());
  }
  Result<int64_t> level = ColumnAsInteger(row, 3);
  if (!level.ok()) return level.status();
  user.RiskLevel = level.value();
  return Status();
}

}  // namespace riskd::database
