# Shared by the test PostgreSQL server's scripts: where things live, and the
# facts the C++ tests use (port, role, password, database), read from the
# header that states them.
# shellcheck shell=bash

PG_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$PG_DIR/../.." && pwd)
PG_HEADER=$ROOT/tests/support/test_postgres.h
PG_BIN=${RISKD_PG_BIN:-/usr/lib/postgresql/15/bin}

STATE=${RISKD_PG_STATE:-/tmp/riskd-postgres}  # data, log, socket of a running server
DATA=$STATE/data
SOCKET_DIR=$STATE/run  # ours alone: servers in other network namespaces share /var/run
LOG=$STATE/server.log
# The server's TLS key and certificate: outside $DATA, so --fresh keeps them.
SERVER_KEY=$STATE/tls/server.key
SERVER_CERT=$STATE/tls/server.cer

source "$ROOT/testing/header_value.sh"
source "$ROOT/testing/test_ca.sh"
header_value() { header_value_in "$PG_HEADER" "$1"; }

PG_HOST=$(header_value kPostgresHost)
PG_PORT=$(header_value kPostgresPort)
PG_USER=$(header_value kPostgresUser)
PG_PASSWORD=$(header_value kPostgresPassword)
PG_DATABASE=$(header_value kPostgresDatabase)
PG_LEAST_USER=$(header_value kPostgresLeastUser)
PG_LEAST_PASSWORD=$(header_value kPostgresLeastPassword)
PG_ROOT_CERT=$(header_value kPostgresRootCert)

# The server refuses to run as root: as root, everything that touches the
# data directory runs as the unprivileged `postgres` user.
as_server_user() {
  if ((EUID == 0)); then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# True while a server of ours runs on $DATA (pg_ctl reads its pid file and
# checks the process).
server_running() {
  [[ -f $DATA/postmaster.pid ]] && as_server_user "$PG_BIN/pg_ctl" status -D "$DATA" >/dev/null 2>&1
}

port_open() {
  (exec 3<>"/dev/tcp/$PG_HOST/$PG_PORT") 2>/dev/null
}

# SQL as the superuser, over our own socket (peer authentication).
admin_sql() {  # sql
  as_server_user "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SOCKET_DIR" -p "$PG_PORT" \
    -U postgres -d postgres -tA -c "$1"
}
