#include "internal/database/pg_error.h"

#include <memory>

namespace riskd::database {
namespace {

std::string Scrubbed(std::string text, std::string_view password) {
  if (password.empty()) return text;
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
    text.replace(at, password.size(), "***");
  }
  return text;
}

std::string TrimmedLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// user:password@ of a URI, read as text: for a URI libpq cannot parse,
// whose error text may quote the very part that holds the password.
std::string UriPasswordText(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return "";
  uri.remove_prefix(scheme + 3);
  const size_t at = uri.rfind('@', uri.find_first_of("/?"));
  if (at == std::string_view::npos) return "";
  const std::string_view userinfo = uri.substr(0, at);
  const size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? "" : std::string(userinfo.substr(colon + 1));
}

}  // namespace

FailureScope PgFailureScope(std::string_view sqlstate) {
  if (sqlstate.starts_with("22") || sqlstate.starts_with("23")) return FailureScope::kItem;
  return FailureScope::kShared;
}

Status PgError(const PGconn* conn, const PGresult* result, std::string_view password) {
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* sqlstate = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string text = primary != nullptr ? std::string(primary) : TrimmedLine(PQerrorMessage(conn));
  if (text.empty()) text = "the PostgreSQL server did not answer";
  // A statement that failed because the connection broke carries no code
  // from the server: the store, not the event, is the problem.
  FailureScope scope = FailureScope::kShared;
  if (sqlstate != nullptr && PQstatus(conn) == CONNECTION_OK) scope = PgFailureScope(sqlstate);
  return Status::Error(Scrubbed(std::move(text), password), scope);
}

std::string PasswordOf(const std::string& conninfo) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(conninfo.c_str(), nullptr), &PQconninfoFree);
  if (!options) return UriPasswordText(conninfo);
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr) {
      return option->val;
    }
  }
  return "";
}

}  // namespace riskd::database
