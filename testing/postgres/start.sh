#!/usr/bin/env bash
# Starts the test PostgreSQL server in the background and returns once the
# role and database the tests use exist and answer over TCP, plain and over
# TLS with the server's name checked.
#   start.sh           keeps the data of an earlier run
#   start.sh --fresh   starts from an empty cluster
# A server of ours that still runs is stopped first.
set -euo pipefail
source "$(dirname "$0")/common.sh"

fresh=false
[[ ${1:-} == --fresh ]] && fresh=true

"$PG_DIR/stop.sh"

if port_open; then
  echo "port $PG_PORT is taken by another process; the test PostgreSQL server cannot start" >&2
  exit 1
fi

$fresh && rm -rf "$DATA"
mkdir -p "$STATE" "$SOCKET_DIR"
if ((EUID == 0)); then
  chown postgres: "$STATE" "$SOCKET_DIR"
fi

# The server's certificate is signed by the broker's test CA, so the tests
# trust both through the one CA file certs.sh installs.
"$ROOT/testing/kafka/certs.sh"
mkdir -p "$(dirname "$SERVER_KEY")"
server_cert_sound "$SERVER_KEY" "$SERVER_CERT" ||
  issue_server_cert "$CERT_DIR" "$SERVER_KEY" "$SERVER_CERT"
# The server refuses a key that others than its own user may read.
chmod 0600 "$SERVER_KEY"
if ((EUID == 0)); then
  chown -R postgres: "$(dirname "$SERVER_KEY")"
fi

if [[ ! -f $DATA/PG_VERSION ]]; then
  rm -rf "$DATA"
  # Local (socket) connections by the server's own OS user for set-up;
  # TCP connections only with a password.
  as_server_user "$PG_BIN/initdb" -D "$DATA" -U postgres -E UTF8 --locale=C \
    --auth-local=peer --auth-host=scram-sha-256 >"$STATE/initdb.log" 2>&1 || {
    echo "initdb failed:" >&2
    cat "$STATE/initdb.log" >&2
    exit 1
  }
fi

# fsync off: the data is thrown away after the tests, and the machine is
# shared.
options="-c listen_addresses=$PG_HOST -c port=$PG_PORT -c unix_socket_directories=$SOCKET_DIR"
options+=" -c fsync=off -c full_page_writes=off"
options+=" -c ssl=on -c ssl_cert_file=$SERVER_CERT -c ssl_key_file=$SERVER_KEY"
# pg_ctl leaves the server in the background with its output in $LOG and
# no descriptor of ours (CTest waits for the fixture's output to close).
if ! as_server_user "$PG_BIN/pg_ctl" start -D "$DATA" -l "$LOG" -w -t 120 -o "$options" \
  </dev/null >/dev/null 2>&1; then
  echo "test PostgreSQL server did not start; last lines of $LOG:" >&2
  tail -n 30 "$LOG" >&2 || true
  exit 1
fi

if [[ $(admin_sql "SELECT 1 FROM pg_roles WHERE rolname = '$PG_USER'") != 1 ]]; then
  admin_sql "CREATE ROLE $PG_USER LOGIN PASSWORD '$PG_PASSWORD'"
fi
if [[ $(admin_sql "SELECT 1 FROM pg_roles WHERE rolname = '$PG_LEAST_USER'") != 1 ]]; then
  admin_sql "CREATE ROLE $PG_LEAST_USER LOGIN PASSWORD '$PG_LEAST_PASSWORD'"
fi
if [[ $(admin_sql "SELECT 1 FROM pg_database WHERE datname = '$PG_DATABASE'") != 1 ]]; then
  admin_sql "CREATE DATABASE $PG_DATABASE OWNER $PG_USER"
fi

# What the tests will do: a password login over TCP, plain and over TLS.
for tls in "sslmode=disable" "sslmode=verify-full sslrootcert=$PG_ROOT_CERT"; do
  PGPASSWORD=$PG_PASSWORD "$PG_BIN/psql" -X -q -tA -c "SELECT 1" \
    "host=$PG_HOST port=$PG_PORT user=$PG_USER dbname=$PG_DATABASE $tls" >/dev/null
done
echo "test PostgreSQL server up: $PG_HOST:$PG_PORT (plain and TLS), database $PG_DATABASE," \
  "role $PG_USER" >&2
