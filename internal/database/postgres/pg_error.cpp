#include "internal/database/postgres/pg_error.h"

#include <algorithm>
#include <cctype>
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

// A port, or a comma-separated list of them (one per host), each a decimal
// number or empty (the default port).
bool PortsAreNumbers(std::string_view ports) {
  return std::all_of(ports.begin(), ports.end(), [](char c) {
    return c == ',' || std::isdigit(static_cast<unsigned char>(c));
  });
}

bool IsUri(std::string_view conninfo) {
  return conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
}

// A URI with an "@" after its authority (which ends at the first "/" or
// "?"): its user information may hold one of those unencoded, and libpq
// then reads a piece of the password as host, port, path or parameter.
bool UserInfoInDoubt(std::string_view conninfo) {
  if (!IsUri(conninfo)) return false;
  const size_t authority_at = conninfo.find("://") + 3;
  const size_t authority_end = conninfo.find_first_of("/?", authority_at);
  return authority_end != std::string_view::npos &&
         conninfo.find('@', authority_end) != std::string_view::npos;
}

constexpr char kEncodeHint[] =
    "a \"/\", \"?\", \"@\" or \":\" in the user name or password must be percent-encoded";

// The URI with the password of its user information and the values of its
// password= query parameters masked. An "@" after the authority (which
// ends at the first "/" or "?") means the user information itself may hold
// one of those, unencoded: then libpq reads a password as host, port or
// path, and everything between "://" and the last "@" is masked.
std::string RedactedUri(std::string_view uri) {
  std::string shown;
  const size_t authority_at = uri.find("://") + 3;
  if (UserInfoInDoubt(uri)) {
    return shown.append(uri.substr(0, authority_at)).append("***").append(uri.substr(uri.rfind('@')));
  }
  const size_t query_at = std::min(uri.find('?', authority_at), uri.size());
  const std::string_view authority =
      uri.substr(authority_at, std::min(uri.find('/', authority_at), query_at) - authority_at);
  shown.append(uri.substr(0, authority_at));
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  if (at != std::string_view::npos && colon < at) {
    shown.append(authority.substr(0, colon + 1)).append("***").append(authority.substr(at));
  } else {
    shown.append(authority);
  }
  shown.append(uri.substr(authority_at + authority.size(), query_at - authority_at - authority.size()));
  std::string_view query = uri.substr(query_at);
  while (!query.empty()) {
    // One separator ('?' or '&') and the parameter behind it.
    const size_t end = std::min(query.find('&', 1), query.size());
    const std::string_view parameter = query.substr(0, end);
    if (parameter.substr(1).starts_with("password=")) {
      shown.append(parameter.substr(0, 1)).append("password=***");
    } else {
      shown.append(parameter);
    }
    query.remove_prefix(end);
  }
  return shown;
}

// keyword = value pairs, separated by white space; a value is a run of
// non-space characters or a single-quoted text with backslash escapes.
std::string RedactedKeywords(std::string_view conninfo) {
  std::string shown;
  size_t i = 0;
  const auto space = [&](size_t at) { return at < conninfo.size() && std::isspace(static_cast<unsigned char>(conninfo[at])); };
  while (i < conninfo.size()) {
    const size_t keyword_at = i;
    while (i < conninfo.size() && conninfo[i] != '=' && !space(i)) ++i;
    const std::string_view keyword = conninfo.substr(keyword_at, i - keyword_at);
    while (space(i)) ++i;
    if (i < conninfo.size() && conninfo[i] == '=') {
      ++i;
      while (space(i)) ++i;
    }
    const size_t value_at = i;
    if (i < conninfo.size() && conninfo[i] == '\'') {
      for (++i; i < conninfo.size() && conninfo[i] != '\''; ++i) {
        if (conninfo[i] == '\\') ++i;
      }
      i = std::min(i + 1, conninfo.size());
    } else {
      while (i < conninfo.size() && !space(i)) ++i;
    }
    shown.append(conninfo.substr(keyword_at, value_at - keyword_at));
    shown.append(keyword == "password" ? std::string_view("***")
                                       : conninfo.substr(value_at, i - value_at));
    const size_t gap_at = i;
    while (space(i)) ++i;
    shown.append(conninfo.substr(gap_at, i - gap_at));
  }
  return shown;
}

}  // namespace

FailureScope PgFailureScope(std::string_view sqlstate) {
  if (sqlstate.starts_with("22") || sqlstate.starts_with("23") || sqlstate.starts_with("54")) {
    return FailureScope::kItem;
  }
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

Status ConninfoParseError(const std::string& conninfo) {
  char* reason = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(conninfo.c_str(), &reason), &PQconninfoFree);
  std::unique_ptr<char, decltype(&PQfreemem)> owned(reason, &PQfreemem);
  if (options) {
    // libpq only finds out when it connects, and its reason then quotes the
    // port, which is most likely a piece of the password.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
      if (std::string_view(option->keyword) == "port" && option->val != nullptr &&
          !PortsAreNumbers(option->val)) {
        return Status::Error(std::string("the port is not a number; ") + kEncodeHint);
      }
    }
    return Status();
  }
  // libpq's reason would quote a piece of the password, which no scrubbing
  // of the whole password finds.
  if (UserInfoInDoubt(conninfo)) return Status::Error(std::string("not a valid URI; ") + kEncodeHint);
  std::string text = reason != nullptr ? TrimmedLine(reason) : "out of memory";
  // PasswordOf gives the password as written when the parser failed, the
  // form its reason would quote.
  return Status::Error(Scrubbed(std::move(text), PasswordOf(conninfo)));
}

std::string RedactedConninfo(std::string_view conninfo) {
  return IsUri(conninfo) ? RedactedUri(conninfo) : RedactedKeywords(conninfo);
}

}  // namespace riskd::database
