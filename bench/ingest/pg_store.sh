# Shared by scripts/bench.sh and scripts/demo.sh: the test PostgreSQL server
# (testing/postgres) as riskd's shared store, seen from outside riskd: its
# address, SQL against it, and what its processes spend.
# shellcheck shell=bash

PG_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../testing/postgres" && pwd)

# The server's facts come from testing/postgres/common.sh, read in a
# subshell: sourced here its STATE and port_open would replace the broker's.
eval "$(
  # shellcheck source=../../testing/postgres/common.sh
  source "$PG_SCRIPTS/common.sh"
  declare -p PG_BIN PG_HOST PG_PORT PG_USER PG_PASSWORD PG_DATABASE PG_ROOT_CERT DATA
)"
PG_DATA=$DATA
unset DATA

# The database_url riskd is given: over TLS with the server's name checked,
# as a deployment would connect.
PG_URL="postgresql://$PG_USER:$PG_PASSWORD@$PG_HOST:$PG_PORT/$PG_DATABASE"
PG_URL+="?sslmode=verify-full&sslrootcert=$PG_ROOT_CERT"

# What the scripts themselves connect with: no TLS, which the server's CPU
# figures should not carry for them.
PG_ADMIN_URL="postgresql://$PG_USER:$PG_PASSWORD@$PG_HOST:$PG_PORT/$PG_DATABASE?sslmode=disable"

pg_start() { "$PG_SCRIPTS/start.sh" "$@"; }
pg_stop() { "$PG_SCRIPTS/stop.sh"; }

# One statement as riskd's role; prints the rows unaligned, `|` between
# columns. Fails as psql does (the table is not there yet, the server is
# down).
pg_sql() {  # sql
  "$PG_BIN/psql" -X -q -tA -v ON_ERROR_STOP=1 -c "$1" "$PG_ADMIN_URL"
}

# A session that stays open for many reads (a poll every 0.1 s would
# otherwise cost the server a backend and a login each). Each read is
# rolled back, so that the server's commit count stays riskd's.
pg_session_open() {
  coproc PG_SESSION { "$PG_BIN/psql" -X -q -tA -f - "$PG_ADMIN_URL" 2>/dev/null; }
}
pg_session_close() {
  [[ -n ${PG_SESSION_PID:-} ]] || return 0
  local pid=$PG_SESSION_PID
  exec {PG_SESSION[1]}>&-
  wait "$pid" 2>/dev/null || true
}
# The rows of one SELECT (`sql` ends in ;), nothing when it fails.
pg_session_read() {  # sql
  local line out=""
  printf 'BEGIN READ ONLY; %s ROLLBACK;\n\\echo .end\n' "$1" >&"${PG_SESSION[1]}"
  while IFS= read -t 30 -r line <&"${PG_SESSION[0]}"; do
    [[ $line == .end ]] && break
    out+=$line
  done
  printf '%s' "$out"
}

# Each run of a benchmark starts from no table: riskd makes it.
pg_drop_users() {
  pg_sql "SET client_min_messages = warning; DROP TABLE IF EXISTS users" >/dev/null
}

# CPU time (user + system, clock ticks) of every server process so far,
# the ended ones included: the postmaster reaps its backends, so their time
# is in its children's fields.
pg_cpu_ticks() {
  local postmaster pid total
  postmaster=$(head -n 1 "$PG_DATA/postmaster.pid")
  total=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$postmaster/stat")
  for pid in $(pgrep -P "$postmaster"); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# Committed transactions in riskd's database, and the rows written to
# users: "xact_commit inserted updated". The server publishes a backend's
# counts at most once a second, so read them a moment after the writes.
pg_write_counts() {
  pg_sql "SELECT d.xact_commit, coalesce(t.n_tup_ins, 0), coalesce(t.n_tup_upd, 0)
            FROM pg_stat_database d
            LEFT JOIN pg_stat_user_tables t ON t.relname = 'users'
           WHERE d.datname = current_database()" | tr '|' ' '
}

pg_users_bytes() {
  pg_sql "SELECT pg_total_relation_size('users')"
}
