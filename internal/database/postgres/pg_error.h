// The one place that turns a libpq failure into an error value.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::database {

// How far a failure with this SQLSTATE reaches. kItem only for the classes
// that refuse the values of the statement at hand: 22 (data exception: a
// value out of range, a bad encoding), 23 (integrity constraint: a CHECK,
// NOT NULL or trigger the operator added) and 54 (program limit exceeded: a
// value too large for an index entry or a statement too large; in a group
// the events are then tried alone, each meeting only its own limit).
// Everything else is kShared: class
// 08 (connection), 53 (out of resources), 57 (operator intervention: admin
// shutdown, cancel), 58 (system error), 40 (rollback: serialization,
// deadlock), 55 (object not in prerequisite state: read-only, lock not
// available), 42P01/42703 (the table or a column of ours missing), and any
// code not known here, or none at all (the connection broke).
FailureScope PgFailureScope(std::string_view sqlstate);

// The failure of `result` (or, when it carries no message, the
// connection's latest): the server's primary message, or libpq's text
// without its trailing line feed. `password`, when not empty, is replaced
// by "***" wherever it appears, so no error text ever carries it.
Status PgError(const PGconn* conn, const PGresult* result, std::string_view password);

// The password a connection URI (or key=value string) carries; empty when
// it has none or cannot be parsed.
std::string PasswordOf(const std::string& conninfo);

// Ok when libpq's parser takes `conninfo` (a postgresql:// URI or a
// key=value string) and every port it gives is a number; otherwise the
// reason, with no password in it. (A password with an unencoded "/" makes
// libpq read the user name as host and the password's start as port.)
Status ConninfoParseError(const std::string& conninfo);

// `conninfo` as records and error texts may show it: every password it
// holds (the URI's user information, a password= parameter or keyword)
// replaced by "***", the rest as written. A URI with an "@" past its
// authority is shown masked from "://" to its last "@".
//
//   RedactedConninfo("postgresql://riskd:s3cret@db/risk") == "postgresql://riskd:***@db/risk"
//   RedactedConninfo("postgresql://riskd:s/3@db/risk")    == "postgresql://***@db/risk"
//   RedactedConninfo("host=db password='s 3'")             == "host=db password=***"
std::string RedactedConninfo(std::string_view conninfo);

}  // namespace riskd::database
