#!/usr/bin/env bash
# ./dev bench [EVENTS USERS]          end-to-end benchmark (default 1000000 events
#                                     over 100000 users), then the component ones
# ./dev bench profile [EVENTS USERS]  callgrind profile of riskd's ingest
#                                     (default 100000 events over 10000 users;
#                                     the first of RISKD_BENCH_BINARIES if set)
# ./dev bench ops [EVENTS USERS]      only the ops listener's cost: ingest
#                                     and queries with ops_address on and off
# ./dev bench sqlite [EVENTS USERS]   only the ceiling and riskd on
#                                     data/local.db, in rounds (RISKD_BENCH_ROUNDS,
#                                     default 3), each running every binary of
#                                     RISKD_BENCH_BINARIES (default build/release/riskd)
#                                     in turn, so that a change is measured
#                                     side by side with the binary before it;
#                                     with RISKD_BENCH_JOURNAL_MODES (e.g.
#                                     "delete wal") each binary runs once per
#                                     sqlite_journal_mode, likewise; a mode
#                                     ending in "+idle" ("wal+idle") also sets
#                                     ingest_priority: idle
# ./dev bench openloop [EVENTS USERS] only the open-loop queries (default
#                                     500000 events over 50000 users): riskd
#                                     alone, then queried at a fixed rate R
#                                     (a quarter of the idle wrk rate) while
#                                     idle and while catching up, then under
#                                     wrk at full speed while catching up, in
#                                     rounds (RISKD_BENCH_ROUNDS, default 3)
#                                     over RISKD_BENCH_BINARIES and
#                                     RISKD_BENCH_JOURNAL_MODES like sqlite
#                                     (the mode "pg": with database_url on a
#                                     test PostgreSQL server)
# ./dev bench tls [USERS SECONDS]     only riskd's HTTPS listener against nginx
#                                     over HTTPS (bench/http/tls.sh): keep-alive
#                                     queries, a new TLS 1.3 connection per
#                                     request, idle connections' memory
# ./dev bench batch [USERS SECONDS]  only POST /risk/scores batches of 100
#                                     against single GETs: users answered
#                                     per second, riskd CPU per user, idle
#                                     latency (bench/http/batch.sh)
# ./dev bench replicas [USERS SECONDS]  only queries/s of two replicas behind
#                                     nginx against one (bench/http/replicas.sh);
#                                     a replica's ingest against a group
#                                     member's: the sqlite mode with
#                                     RISKD_BENCH_JOURNAL_MODES="delete replica"
# ./dev bench cpu [EVENTS USERS]      only riskd's CPU per event over the
#                                     whole catch-up at log_level warn (all
#                                     its threads), in rounds
#                                     (RISKD_BENCH_ROUNDS, default 3) over
#                                     RISKD_BENCH_BINARIES, the order
#                                     reversed every other round; each
#                                     binary's median and its ratio to the
#                                     first binary's
#
# The end-to-end run starts a test broker of its own from empty storage,
# writes EVENTS events over USERS users into ENTITY_RISK_LEVEL once, and then
# reads them all several times:
#   ceiling   a plain librdkafka consumer over the same TLS listener that
#             only counts (bench/ingest/ceiling_consumer.cpp)
#   riskd     log_level warn, then info: from the first row in data/local.db
#             until the table holds the last value of every user
#   queries   wrk against known users while riskd ingests (warn), and the
#             same against the idle riskd once the ingest is over; then
#             open-loop queries at a fixed rate R, a quarter of that idle wrk rate,
#             against the idle riskd and during another ingest (open loop,
#             bench/http/open_loop.sh)
#   ops       the same ingest (warn) with ops_address set and /metrics
#             scraped every second, in pairs with one without it; then wrk
#             alternating between an idle riskd without the ops listener and
#             one with it (scraped likewise) on copies of one store
#   postgres  riskd with database_url on a test PostgreSQL server of its own
#             (testing/postgres, fresh cluster): the same ingest (warn), in
#             pairs with one on data/local.db right before it, with both
#             riskd's and the server's CPU and the server's transactions;
#             then, with the broker gone, wrk alternates between the SQLite
#             and the PostgreSQL riskd on the stores the ingests left
# riskd's consumer group is deleted before each of its runs, so each one
# reads the topic from the start into an empty working directory.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# Needs no broker: riskd and nginx over HTTPS only.
if [[ ${1:-} == tls ]]; then
  shift
  exec "$ROOT/bench/http/tls.sh" "$@"
fi
# Needs no broker either: riskd on a prepared store.
if [[ ${1:-} == batch ]]; then
  shift
  exec "$ROOT/bench/http/batch.sh" "$@"
fi
if [[ ${1:-} == replicas ]]; then
  shift
  exec "$ROOT/bench/http/replicas.sh" "$@"
fi
export RISKD_KAFKA_STATE=${RISKD_BENCH_KAFKA_STATE:-/tmp/riskd-bench-kafka}
export RISKD_PG_STATE=${RISKD_BENCH_PG_STATE:-/tmp/riskd-bench-postgres}
# shellcheck source=../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../bench/ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"
# shellcheck source=../bench/ingest/pg_store.sh
source "$ROOT/bench/ingest/pg_store.sh"
# shellcheck source=../bench/http/open_loop.sh
source "$ROOT/bench/http/open_loop.sh"

BUILD=$ROOT/build/release
RISKD=$BUILD/riskd
TOOLS=$BUILD/bench/ingest
WORK=$ROOT/build/bench-run
GROUP=kafka_scanner_clients
# Where riskd with the PostgreSQL store answers, next to the SQLite one on
# port 8080.
PG_HTTP=127.0.0.1:18081
# The ops listener of the ops comparison, and where the riskd with it
# answers queries next to the one without it on port 8080.
OPS_ADDRESS=127.0.0.1:19464
OPS_HTTP=127.0.0.1:18082
OPS=off  # whether the riskd runs have the ops listener: off or on
JOURNAL_MODE=  # sqlite_journal_mode of the riskd runs on data/local.db; empty: no key
INGEST_PRIORITY=  # ingest_priority of the riskd runs; empty: no key
INGEST_PAIRS=${RISKD_BENCH_PAIRS:-2} COMPARE_ROUNDS=3 COMPARE_SECONDS=5
HZ=$(getconf CLK_TCK)
STORE=sqlite  # the store of the riskd runs: sqlite or pg

mode=measure
if [[ ${1:-} == profile || ${1:-} == sqlite || ${1:-} == ops || ${1:-} == openloop ||
  ${1:-} == cpu ]]; then
  mode=$1
  shift
fi
if [[ $mode == profile ]]; then
  EVENTS=${1:-100000} USERS=${2:-10000}
elif [[ $mode == openloop ]]; then
  EVENTS=${1:-500000} USERS=${2:-50000}
else
  EVENTS=${1:-1000000} USERS=${2:-100000}
fi
[[ $EVENTS =~ ^[0-9]+$ && $USERS =~ ^[0-9]+$ && $USERS -gt 0 && $EVENTS -ge $USERS ]] ||
  { echo "usage: ./dev bench [profile|sqlite|ops|openloop|cpu] [EVENTS USERS]   (EVENTS >= USERS > 0)" >&2
    echo "       ./dev bench tls [USERS SECONDS]" >&2; exit 2; }

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }
now() { printf '%s' "$EPOCHREALTIME"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# One line of medians: for the rows of `rows` (a file, one run a line, the
# binary or variant first) that belong to `variant`, the median of each
# numbered column, each in its own printf format of `formats`.
print_medians() {  # variant rows formats column...
  local variant=$1 rows=$2 formats=$3
  shift 3
  awk -v b="$variant" -v formats="$formats" -v columns="$*" '
    function median(col,   n, i, v, j, t) {
      n = 0
      for (i = 1; i <= NR; i++) if (bin[i] == b) v[++n] = f[i, col]
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { bin[NR] = $1; for (i = 2; i <= NF; i++) f[NR, i] = $i }
    END {
      n = split(formats, format, " ")
      split(columns, column, " ")
      for (i = 1; i <= n; i++) printf (i < n ? format[i] " " : format[i] "\n"), median(column[i])
    }' "$rows"
}

# Everything started here is stopped on the way out, however it ends.
RISKD_PID=
PG_RISKD_PID=
OPS_RISKD_PID=
SCRAPER_PID=
WRK_PID=
PG_STARTED=
cleanup() {
  local status=$?
  end_load_run $status bench "$WORK" "$WRK_PID" "$OPEN_LOOP_PID" "$RISKD_PID" "$PG_RISKD_PID" "$OPS_RISKD_PID" \
    "$SCRAPER_PID"
  [[ -z $PG_STARTED ]] || pg_stop 2>/dev/null || true
}
trap cleanup EXIT

prepare() {
  prepare_load_run "$BUILD" riskd produce_events ceiling_consumer open_loop_load
  [[ $OPEN_LOOP_GENERATOR != vegeta ]] || ensure_vegeta
  rm -rf "$WORK"
  mkdir -p "$WORK"
  say "writing $EVENTS events over $USERS users (PLAINTEXT listener)"
  "$TOOLS/produce_events" load "$EVENTS" "$USERS" "$WORK/tail"
}

# riskd's group keeps the offsets of the run before: delete it, once the
# broker has given up on the member that was stopped (session 6 s).
reset_group() {
  local i out
  for ((i = 0; i < 30; i++)); do
    out=$(kafka_tool org.apache.kafka.tools.consumer.group.ConsumerGroupCommand \
      --bootstrap-server "$BROKER_HOST:$PLAINTEXT_PORT" --delete --group "$GROUP" 2>&1) || true
    [[ $out == *successful* || $out == *GroupIdNotFound* || $out == *"does not exist"* ]] && return 0
    sleep 2
  done
  echo "could not delete consumer group $GROUP: $out" >&2
  return 1
}

# SQL that counts the users whose final event is applied. TAIL lists the
# last event of each partition; once those are applied so is everything
# before them, which FULL then checks row by row: the last event of user uJ
# has level (EVENTS - 1 - J) / USERS, and there is one row per user.
tail_sql() {
  local sql="" user level
  while read -r user level; do
    sql+="${sql:+ OR }(user_id='$user' AND risk_level=$level)"
  done <"$WORK/tail"
  printf 'SELECT count(*) FROM users WHERE %s;' "$sql"
}
# Both stores answer these (1 or 0) alike; PostgreSQL keeps user_id as bytes.
full_sql() {
  local id=user_id
  [[ $STORE == pg ]] && id="convert_from(user_id, 'UTF8')"
  printf 'SELECT CASE WHEN count(*) = %s AND sum(CASE WHEN risk_level = (%s - 1 - CAST(substr(%s, 2) AS INTEGER)) / %s THEN 1 ELSE 0 END) = %s THEN 1 ELSE 0 END FROM users;' \
    "$USERS" "$EVENTS" "$id" "$USERS" "$USERS"
}
ANY_ROW_SQL="SELECT CASE WHEN EXISTS (SELECT 1 FROM users) THEN 1 ELSE 0 END;"

db_query() {  # dir sql -> result, or nothing while the table is not there yet
  if [[ $STORE == pg ]]; then
    pg_session_read "$2"
    return 0
  fi
  [[ -f $1/data/local.db ]] || return 0
  sqlite3 -readonly -cmd '.timeout 2000' "$1/data/local.db" "$2" 2>/dev/null || true
}

store_bytes() {  # dir
  if [[ $STORE == pg ]]; then pg_users_bytes; else stat -c %s "$1/data/local.db"; fi
}

# The config of a riskd run in `dir` on the current store.
write_run_config() {  # dir log_level
  if [[ $STORE == pg ]]; then
    write_riskd_config "$1" "$2" "$PG_URL" "${PG_RUN_HTTP-$PG_HTTP}"
  else
    write_riskd_config "$1" "$2"
    [[ -z $JOURNAL_MODE ]] || echo "sqlite_journal_mode: $JOURNAL_MODE" >>"$1/config/config.yaml"
  fi
  [[ -z $INGEST_PRIORITY ]] || echo "ingest_priority: $INGEST_PRIORITY" >>"$1/config/config.yaml"
  [[ -z ${REPLICA:-} ]] || echo "replica: $REPLICA" >>"$1/config/config.yaml"
  [[ $OPS == off ]] || echo "ops_address: $OPS_ADDRESS" >>"$1/config/config.yaml"
}

# JOURNAL_MODE, INGEST_PRIORITY and REPLICA from a variant's mode ("wal",
# "wal+idle", "+idle", "pg+idle", "replica" or empty).
set_variant_mode() {  # mode
  JOURNAL_MODE=${1%+idle}
  INGEST_PRIORITY=
  REPLICA=
  [[ $1 == *+idle ]] && INGEST_PRIORITY=idle
  if [[ $JOURNAL_MODE == replica ]]; then
    JOURNAL_MODE=
    REPLICA=true
  fi
  return 0
}

# A Prometheus stand-in: /metrics of `address` every second, in the
# background, until stop_scraper. Sets SCRAPER_PID.
start_scraper() {  # address
  (while sleep 1; do curl -s -o /dev/null "http://$1/metrics" || true; done) &
  SCRAPER_PID=$!
}
stop_scraper() {
  kill "$SCRAPER_PID" 2>/dev/null || true
  wait "$SCRAPER_PID" 2>/dev/null || true
  SCRAPER_PID=
}

# riskd's CPU so far, and the PostgreSQL server's with that store.
snapshot_cpu() {
  RISKD_TICKS=$(cpu_ticks "$RISKD_PID")
  thread_snapshot "$RISKD_PID" >"$WORK/threads.done"
  BROKER_TICKS_DONE=$(cpu_ticks "$(running_broker_pid)")
  MACHINE_TICKS_DONE=$(machine_ticks)
  [[ $STORE == pg ]] && SERVER_TICKS=$(pg_cpu_ticks)
  return 0
}

# Runs riskd over the whole topic into an empty working directory and waits
# until every event is applied. Sets T_START, T_FIRST, T_DONE, PEAK_RSS_KB,
# DB_BYTES, RISKD_TICKS (riskd's CPU until T_DONE), BUSY_CPUS (how many of
# the machine's CPUs were busy from T_FIRST to T_DONE) and, with the PostgreSQL
# store, SERVER_TICKS (the server's CPU since it started, at T_DONE).
# `on_first` (a function name or "") runs once the first row is in,
# `on_start` right before riskd starts.
ingest() {  # name log_level on_first [on_start]
  local dir=$WORK/$1 tail_total tail_query full_query i
  reset_group
  # Open-loop rounds on PostgreSQL: every catch-up into an empty table.
  [[ $STORE != pg || -z ${PG_EMPTY_EACH_INGEST:-} ]] || pg_drop_users
  rm -rf "$dir"
  write_run_config "$dir" "$2"
  tail_total=$(wc -l <"$WORK/tail")
  tail_query=$(tail_sql)
  full_query=$(full_sql)
  say "riskd ingest ($1, log_level $2)"
  for ((i = 0; i < 120; i++)); do
    port_8080_taken || break
    ((i > 0)) || say "  waiting for another process to free port 8080"
    sleep 1
  done
  [[ -z ${4:-} ]] || $4
  T_START=$(now)
  start_riskd "$dir" "${RISKD_WRAPPER[@]}" "$RISKD"
  T_FIRST=
  for ((i = 0; ; i++)); do
    process_alive "$RISKD_PID" || { echo "riskd ended; see $dir/riskd.stderr" >&2; exit 1; }
    if [[ -z $T_FIRST && $(db_query "$dir" "$ANY_ROW_SQL") == 1 ]]; then
      T_FIRST=$(now)
      thread_snapshot "$RISKD_PID" >"$WORK/threads.first"
      BROKER_TICKS_FIRST=$(cpu_ticks "$(running_broker_pid)")
      MACHINE_TICKS_FIRST=$(machine_ticks)
      [[ -n $3 ]] && $3
    fi
    [[ -n $T_FIRST && $(db_query "$dir" "$tail_query") == "$tail_total" ]] && break
    ((i < 36000)) || { echo "ingest not done after an hour" >&2; exit 1; }
    sleep 0.1
  done
  T_DONE=$(now)
  snapshot_cpu
  for ((i = 0; ; i++)); do
    [[ $(db_query "$dir" "$full_query") == 1 ]] && break
    ((i < 60)) || { echo "the last events are in, but not every user holds its last value" >&2; exit 1; }
    sleep 1
    T_DONE=$(now)
    snapshot_cpu
  done
  PEAK_RSS_KB=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$RISKD_PID/status")
  THREAD_TABLE=$(thread_table "$WORK/threads.first" "$WORK/threads.done" "$EVENTS" "$HZ" \
    "broker (JVM)" "$((BROKER_TICKS_DONE - BROKER_TICKS_FIRST))")
  DB_BYTES=$(store_bytes "$dir")
  BUSY_CPUS=$(busy_cpus "$MACHINE_TICKS_FIRST" "$MACHINE_TICKS_DONE")
}

# The riskd of an ingest goes; its files too, but for standard error (the
# info run's events.log alone is hundreds of megabytes), and with `keep` its
# config and store, for the queries of the PostgreSQL comparison.
finish_ingest() {  # name [keep]
  stop_process "$RISKD_PID"
  RISKD_PID=
  if [[ -n ${2:-} ]]; then
    rm -f "$WORK/$1/events.log"
  else
    find "$WORK/$1" -mindepth 1 -not -name riskd.stderr -delete
  fi
}

# wrk against random known users. Sets WRK_RPS, WRK_P50_MS, WRK_P99_MS from
# its output file.
WRK_SCRIPT=$WORK/known_users.lua
write_wrk_script() {
  cat >"$WRK_SCRIPT" <<LUA
math.randomseed(7)
request = function()
  return wrk.format("GET", "/risk/score/u" .. math.random(0, $USERS - 1))
end
LUA
}
start_wrk() {  # seconds output [address]
  wrk -t2 -c16 -d"$1"s --latency -s "$WRK_SCRIPT" "http://${3:-127.0.0.1:8080}" >"$2" 2>&1 &
  WRK_PID=$!
}
read_wrk() {  # output
  local to_ms='function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }'
  WRK_RPS=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$1")
  WRK_P50_MS=$(awk "$to_ms"' $1 == "50%" { printf "%.2f", ms($2) }' "$1")
  WRK_P99_MS=$(awk "$to_ms"' $1 == "99%" { printf "%.2f", ms($2) }' "$1")
  [[ -n $WRK_RPS && -n $WRK_P50_MS && -n $WRK_P99_MS ]] ||
    { echo "no figures from wrk:" >&2; cat "$1" >&2; exit 1; }
  if grep -q 'Non-2xx' "$1"; then
    echo "wrk saw non-2xx answers:" >&2
    cat "$1" >&2
    exit 1
  fi
}

measure_ceiling() {
  say "ceiling: plain librdkafka consumer over TLS"
  local ceiling broker_before
  broker_before=$(cpu_ticks "$(running_broker_pid)")
  ceiling=$("$TOOLS/ceiling_consumer" "$EVENTS")
  CEIL_RATE=$(sed 's/.*events_per_s=\([0-9.]*\).*/\1/' <<<"$ceiling")
  # From the consumer's start, joining the group included: an upper bound.
  CEIL_BROKER_US=$(calc %.2f "($(cpu_ticks "$(running_broker_pid)") - $broker_before) * 1e6 / $HZ / $EVENTS")
  say "  $ceiling broker_us_per_event<=$CEIL_BROKER_US"
}

# riskd ($RISKD) on data/local.db: ingest at warn, at info, and at warn again
# under wrk, then wrk against the idle riskd. Sets WARN_*, INFO_*, BUSY_*,
# IDLE_*, QUERY_INGEST_RATE, WRK_SECONDS and WRK_OVERRAN; the queried run's
# working directory stays (the PostgreSQL comparison reads its store).
measure_sqlite() {
  ingest warn warn ""
  WARN_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  WARN_JOIN=$(calc %.1f "$T_FIRST - $T_START")
  WARN_SECONDS=$(calc %.1f "$T_DONE - $T_FIRST")
  WARN_RSS_MB=$(calc %.1f "$PEAK_RSS_KB / 1024")
  WARN_DB_PER_USER=$(calc %.0f "$DB_BYTES / $USERS")
  WARN_THREADS=$THREAD_TABLE
  WARN_BUSY_CPUS=$BUSY_CPUS
  finish_ingest warn
  say "  $WARN_RATE events/s ($WARN_SECONDS s after the first row, $WARN_JOIN s to it), peak RSS $WARN_RSS_MB MiB"

  ingest info info ""
  INFO_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  INFO_RSS_MB=$(calc %.1f "$PEAK_RSS_KB / 1024")
  INFO_THREADS=$THREAD_TABLE
  finish_ingest info
  say "  $INFO_RATE events/s, peak RSS $INFO_RSS_MB MiB"

  # wrk runs for half the warn ingest's time so that it ends well within an
  # ingest that wrk itself slows down.
  WRK_SECONDS=$(calc %d "$WARN_SECONDS / 2")
  ((WRK_SECONDS >= 3)) || WRK_SECONDS=3
  ((WRK_SECONDS <= 15)) || WRK_SECONDS=15
  write_wrk_script
  local busy=$WORK/wrk_during_ingest.txt idle=$WORK/wrk_idle.txt
  wrk_during_ingest() { start_wrk "$WRK_SECONDS" "$busy"; }
  ingest queries warn wrk_during_ingest
  WRK_OVERRAN=""
  if process_alive "$WRK_PID"; then WRK_OVERRAN=" (ingest ended before wrk did)"; fi
  wait "$WRK_PID" || true
  WRK_PID=
  QUERY_INGEST_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  read_wrk "$busy"
  BUSY_RPS=$WRK_RPS BUSY_P50=$WRK_P50_MS BUSY_P99=$WRK_P99_MS
  say "  during ingest: $BUSY_RPS requests/s, p50 $BUSY_P50 ms, p99 $BUSY_P99 ms$WRK_OVERRAN; ingest $QUERY_INGEST_RATE events/s"
  say "wrk against the idle riskd (${WRK_SECONDS} s)"
  local machine_before
  machine_before=$(machine_ticks)
  start_wrk "$WRK_SECONDS" "$idle"
  wait "$WRK_PID" || true
  WRK_PID=
  IDLE_BUSY_CPUS=$(busy_cpus "$machine_before" "$(machine_ticks)")
  read_wrk "$idle"
  IDLE_RPS=$WRK_RPS IDLE_P50=$WRK_P50_MS IDLE_P99=$WRK_P99_MS
  # Both kinds of work are bound by the CPU here: 0.6 of the idle queries/s
  # and 0.8 of the ingest alone, at once, need about 0.6 and 0.8 of the CPUs
  # each took alone. More than the machine has means those two shares
  # cannot both be had on it, however the CPUs are shared out.
  CPU_NEED=$(calc %.2f "0.6 * $IDLE_BUSY_CPUS + 0.8 * $WARN_BUSY_CPUS")
  [[ $mode != measure ]] || open_loop_idle
  finish_ingest queries keep
  [[ $mode != measure ]] || open_loop_catch_up
}

# The open-loop rate, once per run: a quarter of the idle closed-loop rate
# (IDLE_RPS) measured first, so that every riskd of the run meets the same
# rate. Then the open-loop generator at that rate against the riskd at port 8080, idle, for
# OPEN_SECONDS after a first second in which it opens its connections. Sets
# OPEN_RATE, OPEN_SECONDS and IDLE_OL (OL_FIGURES of bench/http/open_loop.sh).
open_loop_idle() {
  if [[ -z ${OPEN_RATE:-} ]]; then
    OPEN_RATE=$(calc %d "$IDLE_RPS / 4")
    OPEN_SECONDS=$WRK_SECONDS
    [[ $OPEN_LOOP_GENERATOR != vegeta ]] || write_vegeta_targets "$WORK/targets.json" "$USERS" 100000
  fi
  say "open-loop queries at $OPEN_RATE requests/s against the idle riskd ($OPEN_SECONDS s)"
  start_open_loop "$OPEN_RATE" "$((OPEN_SECONDS + 1))" "$WORK/targets.json" "$WORK/open_loop_idle.out" "$USERS"
  read_open_loop "$OPEN_RATE" "$WORK/open_loop_idle.out" 1 "$((OPEN_SECONDS + 1))"
  IDLE_OL=$OL_FIGURES
  say "  p50 $OL_P50 ms, p99 $OL_P99 ms, p99.9 $OL_P999 ms, 2xx $OL_OK, $OL_RATE requests/s sent"
}

# The same rate while riskd catches up on the whole topic (warn): the generator
# starts with riskd, which answers while it joins the group, and stops once
# the last event is applied; the requests due from the first row to the last
# event count. Sets CATCH_UP_OL as IDLE_OL, and OPEN_INGEST_RATE.
open_loop_catch_up() {
  local open_loop_start
  open_loop_from_start() {
    open_loop_start=$(now)
    start_open_loop "$OPEN_RATE" 600 "$WORK/targets.json" "$WORK/open_loop_catch_up.out" "$USERS"
  }
  # The ops listener on for this run alone, read once at its end: riskd's
  # own view of the requests' durations, which no generator or CPU queue
  # outside riskd adds to.
  local ops_before=$OPS
  OPS=on
  ingest open-loop warn "" open_loop_from_start
  OPS=$ops_before
  kill -INT "$OPEN_LOOP_PID" 2>/dev/null || true
  OPEN_INGEST_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  read_open_loop "$OPEN_RATE" "$WORK/open_loop_catch_up.out" "$(calc %.3f "$T_FIRST - $open_loop_start")" \
    "$(calc %.3f "$T_DONE - $open_loop_start")"
  CATCH_UP_OL=$OL_FIGURES
  RISKD_OWN=$(curl -sf "http://$OPS_ADDRESS/metrics" | riskd_own_quantiles) || RISKD_OWN="nan nan"
  finish_ingest open-loop
  say "  during the catch-up: p50 $OL_P50 ms, p99 $OL_P99 ms, p99.9 $OL_P999 ms, 2xx $OL_OK; ingest $OPEN_INGEST_RATE events/s"
}

# The p99 and p99.9 of riskd's own durations of /risk/score requests (from
# a request's first byte to its answer handed to the kernel), from the
# histogram on /metrics on stdin: the upper bound in ms of the bucket that
# holds each, so "5" reads "within 5 ms".
riskd_own_quantiles() {
  awk '/^riskd_http_request_duration_seconds_bucket\{route="\/risk\/score/ {
      match($0, /le="[^"]+"/)
      bound[++n] = substr($0, RSTART + 4, RLENGTH - 5); count[n] = $NF
    }
    END {
      if (n == 0 || count[n] == 0) { print "nan nan"; exit }
      split("0.99 0.999", q, " ")
      for (k = 1; k <= 2; k++)
        for (i = 1; i <= n; i++)
          if (count[i] >= q[k] * count[n]) { out = out (k > 1 ? " " : "") (bound[i] == "+Inf" ? "inf" : bound[i] * 1000); break }
      print out
    }'
}

# The open-loop figures of the idle riskd and of the catch-up, side by side.
print_open_loop_table() {
  local idle catch
  read -r -a idle <<<"$IDLE_OL"
  read -r -a catch <<<"$CATCH_UP_OL"
  printf '\n== open-loop queries at %s requests/s (a quarter of the idle wrk rate), random known users: %s s idle, and the whole catch-up\n' \
    "$OPEN_RATE" "$OPEN_SECONDS"
  printf '%-40s %12s %12s %8s\n' "" catch-up idle ratio
  printf '%-40s %12s %12s %8s   %s\n' "query p50 ms" "${catch[2]}" "${idle[2]}" "$(calc %.2f "${catch[2]} / ${idle[2]}")"
  printf '%-40s %12s %12s %8s   %s\n' "query p99 ms" "${catch[3]}" "${idle[3]}" "$(calc %.2f "${catch[3]} / ${idle[3]}")" \
    "target <= 5 ms or <= 1.5x idle"
  printf '%-40s %12s %12s %8s   %s\n' "query p99.9 ms" "${catch[4]}" "${idle[4]}" "" "target <= 25 ms"
  printf '%-40s %12s %12s %8s   %s\n' "answered 2xx within $OPEN_LOOP_TIMEOUT" "${catch[5]}" "${idle[5]}" "" "target 1"
  printf '%-40s %12s %12s\n' "requests/s sent" "${catch[1]}" "${idle[1]}"
  printf '%-40s %12s %12s   %s\n' "generator lag p99 ms" "${catch[6]}" "${idle[6]}" "behind its schedule: a busy CPU"
  printf '%-40s %12s %12s\n' "query p99 ms from the request's start" "${catch[7]}" "${idle[7]}"
  printf '%-40s %12s %12s\n' "query p99.9 ms from the request's start" "${catch[8]}" "${idle[8]}"
  printf '%-40s %12s %12s %8s   %s\n' "ingest events/s while queried at R" "$OPEN_INGEST_RATE" "$WARN_RATE" \
    "$(calc %.2f "$OPEN_INGEST_RATE / $WARN_RATE")" "baseline: ingest alone; target >= 0.6"
}

measure() {
  prepare
  measure_ceiling
  measure_sqlite
  measure_ops
  measure_postgres
  print_table "$WRK_OVERRAN"
  print_open_loop_table
  print_ops_table
  print_postgres_table

  # The component benchmarks of other areas, when there are any.
  local area
  for area in store logs http; do
    if [[ -x $ROOT/bench/$area/run.sh ]]; then
      printf '\n== bench/%s\n' "$area"
      BUILD_DIR=$BUILD "$ROOT/bench/$area/run.sh"
    fi
  done
}

# What the ops listener costs, with a scrape every second (a Prometheus
# scrapes every 15 s or so): ingest pairs, each run without the listener
# right before one with it, then wrk rounds alternating between two idle
# riskd on copies of the store the query run left. Sets OPS_ROWS (per pair:
# ratio, events/s without, with) and OPSQ_ROWS, OPSQ_MEDIAN (per round:
# ratio, then rps p50 p99 riskd-us/request without, with).
measure_ops() {
  local pair first second
  OPS_ROWS=()
  for ((pair = 1; pair <= INGEST_PAIRS; pair++)); do
    # Odd pairs start without the listener, even ones with it, so that
    # whatever favours the first (or second) run of a pair favours both.
    if ((pair % 2)); then first=off second=on; else first=on second=off; fi
    ops_ingest "$first" "$pair"
    ops_ingest "$second" "$pair"
    OPS_ROWS+=("$(calc %.3f "${OPS_RATE[on]} / ${OPS_RATE[off]}") ${OPS_RATE[off]} ${OPS_RATE[on]}")
    say "  pair $pair: ratio ${OPS_ROWS[-1]%% *}"
  done
  compare_ops_queries
}

# One ingest with the ops listener `on` or `off`; sets OPS_RATE[on|off].
declare -A OPS_RATE
ops_ingest() {  # on|off pair
  OPS=$1
  [[ $OPS == off ]] || start_scraper "$OPS_ADDRESS"
  ingest "ops-$1-$2" warn ""
  [[ $OPS == off ]] || stop_scraper
  OPS_RATE[$1]=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  finish_ingest "ops-$1-$2"
  OPS=off
}

compare_ops_queries() {
  say "wrk against riskd without and with the ops listener in turns, $COMPARE_ROUNDS rounds of $COMPARE_SECONDS s each"
  local plain_dir=$WORK/ops-http-off ops_dir=$WORK/ops-http-on dir
  for dir in "$plain_dir" "$ops_dir"; do
    rm -rf "$dir"
    write_riskd_config "$dir" warn "" "$([[ $dir == "$ops_dir" ]] && echo "$OPS_HTTP")"
    cp "$WORK/queries/data/local.db" "$dir/data/"
  done
  echo "ops_address: $OPS_ADDRESS" >>"$ops_dir/config/config.yaml"
  start_riskd "$plain_dir" "$RISKD"
  local plain_pid=$RISKD_PID
  start_riskd "$ops_dir" "$RISKD"
  OPS_RISKD_PID=$RISKD_PID
  RISKD_PID=$plain_pid
  wait_riskd_http "$RISKD_PID"
  wait_riskd_http "$OPS_RISKD_PID" "$OPS_HTTP"
  start_scraper "$OPS_ADDRESS"
  alternate_wrk_rounds "$OPS_HTTP" "$OPS_RISKD_PID"
  OPSQ_ROWS=("${ROUNDS[@]}") OPSQ_MEDIAN=$ROUNDS_MEDIAN
  stop_scraper
  stop_process "$OPS_RISKD_PID"
  OPS_RISKD_PID=
  stop_process "$RISKD_PID"
  RISKD_PID=
}

print_ops_table() {
  local q mean
  read -r -a q <<<"$OPSQ_MEDIAN"
  mean=$(printf '%s\n' "${OPS_ROWS[@]}" | awk '{ s += $1 } END { printf "%.3f", s / NR }')
  printf '\n== the ops listener on (ops_address, /metrics scraped every second) against off\n'
  printf '%-40s %12s %12s %8s\n' "" on off ratio
  printf '%-40s %12s %12s %8s   %s\n' "ingest events/s, log_level warn" \
    "$(printf '%s\n' "${OPS_ROWS[@]}" | awk '{ s += $3 } END { printf "%.0f", s / NR }')" \
    "$(printf '%s\n' "${OPS_ROWS[@]}" | awk '{ s += $2 } END { printf "%.0f", s / NR }')" \
    "$mean" "mean of $INGEST_PAIRS pairs; target >= 0.97"
  printf '%-40s %12s %12s %8.3f   %s\n' "queries/s, idle riskd" "${q[5]}" "${q[1]}" "${q[0]}" \
    "median of $COMPARE_ROUNDS rounds; target >= 0.97"
  printf '%-40s %12s %12s\n' "riskd CPU us per query" "${q[8]}" "${q[4]}"
  printf 'ingest pairs (ratio, events/s off, on): %s\n' "$(printf '[%s] ' "${OPS_ROWS[@]}")"
  # Without the last column: no PostgreSQL server runs here.
  printf 'query rounds (ratio, then rps p50 p99 us/query off, on): %s\n' "$(printf '[%s] ' "${OPSQ_ROWS[@]% *}")"
}

# The same ingest with the PostgreSQL store, in pairs with one on
# data/local.db right before it, so that both meet the same load from
# whatever else runs on the machine; then wrk rounds alternating between
# the two stores. Sets PG_ROWS: per pair, the ratio, then the events/s and
# riskd CPU s of the SQLite and of the PostgreSQL run, the server's CPU s,
# committed transactions, rows inserted and updated.
measure_postgres() {
  say "starting a test PostgreSQL server from an empty cluster in $RISKD_PG_STATE"
  PG_STARTED=1
  pg_start --fresh
  pg_session_open
  local pair sqlite_row
  PG_ROWS=()
  for ((pair = 1; pair <= INGEST_PAIRS; pair++)); do
    STORE=sqlite
    ingest "sqlite-$pair" warn ""
    sqlite_row="$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)") $(calc %.1f "$RISKD_TICKS / $HZ")"
    finish_ingest "sqlite-$pair"
    STORE=pg
    ingest_postgres "pg-$pair"
    PG_ROWS+=("$(calc %.3f "${PG_ROW%% *} / ${sqlite_row%% *}") $sqlite_row $PG_ROW")
    say "  pair $pair: ratio ${PG_ROWS[-1]%% *}"
  done
  pg_session_close
  STORE=sqlite
  compare_queries
}

# One ingest into an empty users table. Sets PG_ROW: events/s, riskd CPU s,
# the server's CPU s, committed transactions, rows inserted and updated;
# PG_DB_PER_USER.
ingest_postgres() {  # name
  local before_counts after_counts before_ticks rate riskd_s server_s
  pg_drop_users
  before_counts=$(pg_write_counts)
  before_ticks=$(pg_cpu_ticks)
  ingest "$1" warn ""
  rate=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  riskd_s=$(calc %.1f "$RISKD_TICKS / $HZ")
  server_s=$(calc %.1f "($SERVER_TICKS - $before_ticks) / $HZ")
  PG_DB_PER_USER=$(calc %.0f "$DB_BYTES / $USERS")
  finish_ingest "$1"
  sleep 2  # the server publishes a backend's counts once a second at most
  after_counts=$(pg_write_counts)
  PG_ROW="$rate $riskd_s $server_s $(paste -d' ' <(tr ' ' '\n' <<<"$after_counts") \
    <(tr ' ' '\n' <<<"$before_counts") | awk '{ printf "%s ", $1 - $2 }')"
  PG_ROW=${PG_ROW% }
  say "  $rate events/s; riskd CPU $riskd_s s, server CPU $server_s s; transactions, rows inserted, updated: ${PG_ROW#* * * }"
}

# wrk against the SQLite riskd (port 8080) and the PostgreSQL one
# ($PG_HTTP) in turns, after checking that both answer alike; the round
# with the median ratio is reported. Sets PGQ_ROWS (every round: ratio,
# then rps p50 p99 riskd-CPU-us-per-request of each, then the server's CPU
# per request) and PGQ_MEDIAN (one of them).
compare_queries() {
  "$KAFKA_DIR/stop.sh"
  say "wrk against the SQLite and the PostgreSQL riskd in turns, $COMPARE_ROUNDS rounds of $COMPARE_SECONDS s each"
  start_riskd "$WORK/queries" "$RISKD"
  local sqlite_pid=$RISKD_PID
  local pg_dir=$WORK/pg-$INGEST_PAIRS
  STORE=pg
  write_run_config "$pg_dir" warn
  STORE=sqlite
  start_riskd "$pg_dir" "$RISKD"
  PG_RISKD_PID=$RISKD_PID
  RISKD_PID=$sqlite_pid
  wait_riskd_http "$RISKD_PID"
  wait_riskd_http "$PG_RISKD_PID" "$PG_HTTP"
  local user=u$((USERS / 2)) sqlite_body pg_body
  sqlite_body=$(curl -sf "http://127.0.0.1:8080/risk/score/$user")
  pg_body=$(curl -sf "http://$PG_HTTP/risk/score/$user")
  [[ $sqlite_body == "$pg_body" && $sqlite_body != *'"risk_level":-1'* ]] ||
    { printf 'the two stores answer %s differently:\n%s\n%s\n' "$user" "$sqlite_body" "$pg_body" >&2; exit 1; }
  alternate_wrk_rounds "$PG_HTTP" "$PG_RISKD_PID"
  PGQ_ROWS=("${ROUNDS[@]}") PGQ_MEDIAN=$ROUNDS_MEDIAN
  stop_process "$PG_RISKD_PID"
  PG_RISKD_PID=
  stop_process "$RISKD_PID"
  RISKD_PID=
}

# wrk rounds alternating between the riskd on port 8080 ($RISKD_PID) and
# the one at `address`, after a second of warm-up on each (the server's
# backends and the page caches). Sets ROUNDS (per round: the ratio of the
# second to the first, then rps p50 p99 riskd-CPU-us-per-request of each,
# then the PostgreSQL server's CPU per request) and ROUNDS_MEDIAN (the
# round with the median ratio).
alternate_wrk_rounds() {  # address pid
  local out=$WORK/wrk_compare.txt round row
  start_wrk 1 "$out"
  wait "$WRK_PID" || true
  start_wrk 1 "$out" "$1"
  wait "$WRK_PID" || true
  WRK_PID=
  ROUNDS=()
  for ((round = 1; round <= COMPARE_ROUNDS; round++)); do
    wrk_round 127.0.0.1:8080 "$RISKD_PID"
    row="$WRK_RPS $WRK_P50_MS $WRK_P99_MS $RISKD_US"
    wrk_round "$1" "$2"
    row="$(calc %.3f "$WRK_RPS / ${row%% *}") $row $WRK_RPS $WRK_P50_MS $WRK_P99_MS $RISKD_US $SERVER_US"
    ROUNDS+=("$row")
    say "  round $round: ratio ${row%% *}"
  done
  ROUNDS_MEDIAN=$(printf '%s\n' "${ROUNDS[@]}" | sort -n | sed -n "$(((COMPARE_ROUNDS + 1) / 2))p")
}

# One wrk run against `address`. Sets WRK_RPS, WRK_P50_MS, WRK_P99_MS, and
# the CPU per request (microseconds) of riskd `pid` (RISKD_US) and of the
# PostgreSQL server (SERVER_US; 0 while none runs).
wrk_round() {  # address pid
  local out=$WORK/wrk_compare.txt riskd_before server_before requests
  riskd_before=$(cpu_ticks "$2")
  server_before=0
  [[ -z $PG_STARTED ]] || server_before=$(pg_cpu_ticks)
  start_wrk "$COMPARE_SECONDS" "$out" "$1"
  wait "$WRK_PID" || true
  WRK_PID=
  RISKD_US=$(cpu_ticks "$2")
  SERVER_US=0
  [[ -z $PG_STARTED ]] || SERVER_US=$(pg_cpu_ticks)
  read_wrk "$out"
  requests=$(awk '/requests in/ { print $1 }' "$out")
  RISKD_US=$(calc %.1f "($RISKD_US - $riskd_before) * 1e6 / $HZ / $requests")
  SERVER_US=$(calc %.1f "($SERVER_US - $server_before) * 1e6 / $HZ / $requests")
}

# The PostgreSQL store against the SQLite one, in the same run on the same
# events and users.
print_postgres_table() {
  local q sums
  read -r -a q <<<"$PGQ_MEDIAN"
  # Over the pairs: mean events/s of each store, CPU s of each riskd and of
  # the server, transactions, rows inserted and updated.
  read -r -a sums < <(printf '%s\n' "${PG_ROWS[@]}" | awk -v n="$INGEST_PAIRS" '
    { for (i = 2; i <= NF; i++) s[i] += $i }
    END { printf "%.0f %.1f %.0f %.1f %.1f %d %d %d\n", s[2] / n, s[3], s[4] / n, s[5], s[6], s[7], s[8], s[9] }')
  local events=$((EVENTS * INGEST_PAIRS))
  printf '\n== riskd with database_url (PostgreSQL 15 on this machine, TLS) against riskd on data/local.db\n'
  printf '%-40s %12s %12s %8s\n' "" postgres sqlite ratio
  printf '%-40s %12s %12s %8s   %s\n' "ingest events/s, log_level warn" "${sums[2]}" "${sums[0]}" \
    "$(calc %.2f "${sums[2]} / ${sums[0]}")" "mean of $INGEST_PAIRS pairs; target >= 0.5"
  printf '%-40s %12s %12s %8.2f   %s\n' "queries/s, idle riskd" "${q[5]}" "${q[1]}" \
    "${q[0]}" "median of $COMPARE_ROUNDS rounds; target >= 0.3"
  printf '%-40s %12s %12s %8s\n' "query p50 ms" "${q[6]}" "${q[2]}" "$(calc %.2f "${q[6]} / ${q[2]}")"
  printf '%-40s %12s %12s %8s\n' "query p99 ms" "${q[7]}" "${q[3]}" "$(calc %.2f "${q[7]} / ${q[3]}")"
  printf '%-40s %12s %12s %8s\n' "riskd CPU us per query" "${q[8]}" "${q[4]}" "$(calc %.2f "${q[8]} / ${q[4]}")"
  printf '%-40s %12s\n' "server CPU us per query" "${q[9]}"
  printf '%-40s %12s %12s %8s\n' "riskd CPU us per event ingested" "$(calc %.1f "${sums[3]} * 1e6 / $events")" \
    "$(calc %.1f "${sums[1]} * 1e6 / $events")" "$(calc %.2f "${sums[3]} / ${sums[1]}")"
  printf '%-40s %12s\n' "server CPU us per event ingested" "$(calc %.1f "${sums[4]} * 1e6 / $events")"
  printf '%-40s %12s\n' "events per transaction (group)" "$(calc %.1f "$events / ${sums[5]}")"
  printf '%-40s %12s %12s\n' "rows inserted, updated per run" "$((sums[6] / INGEST_PAIRS))" \
    "$((sums[7] / INGEST_PAIRS))"
  printf '%-40s %12s %12s\n' "store bytes per user" "$PG_DB_PER_USER" "$WARN_DB_PER_USER"
  printf 'a group is one transaction: its waves (one multi-row upsert each, one round trip), with BEGIN and COMMIT when there are several\n'
  printf 'ingest pairs (ratio, events/s and riskd CPU s on sqlite, then on postgres, server CPU s, transactions, rows inserted, updated):\n'
  printf '  %s\n' "${PG_ROWS[@]}"
  printf 'query rounds (ratio, then rps p50 p99 riskd-us/query on sqlite, on postgres, server-us/query):\n'
  printf '  %s\n' "${PGQ_ROWS[@]}"
}

print_table() {  # note on the query run
  local ratio_warn ratio_info
  ratio_warn=$(calc %.2f "$WARN_RATE / $CEIL_RATE")
  ratio_info=$(calc %.2f "$INFO_RATE / $CEIL_RATE")
  printf '\n== riskd end to end: %s events over %s users, %s partitions, %s CPUs, %s\n' \
    "$EVENTS" "$USERS" "$TOPIC_PARTITIONS" "$(nproc)" "$(date -u +%Y-%m-%d)"
  printf '%-40s %12s %12s %8s\n' "" riskd baseline ratio
  printf '%-40s %12s %12s %8s   %s\n' "ingest events/s, log_level warn" "$WARN_RATE" "$CEIL_RATE" \
    "$ratio_warn" "baseline: ceiling consumer; target >= 0.5"
  printf '%-40s %12s %12s %8s\n' "ingest events/s, log_level info" "$INFO_RATE" "$CEIL_RATE" "$ratio_info"
  printf '%-40s %12s %12s %8s   %s\n' "queries/s during ingest (warn)" "$BUSY_RPS" "$IDLE_RPS" \
    "$(calc %.2f "$BUSY_RPS / $IDLE_RPS")" "baseline: same wrk, idle riskd${1}"
  printf '%-40s %12s %12s %8s\n' "query p50 ms during ingest" "$BUSY_P50" "$IDLE_P50" \
    "$(calc %.2f "$BUSY_P50 / $IDLE_P50")"
  printf '%-40s %12s %12s %8s\n' "query p99 ms during ingest" "$BUSY_P99" "$IDLE_P99" \
    "$(calc %.2f "$BUSY_P99 / $IDLE_P99")"
  printf '%-40s %12s %12s %8s   %s\n' "ingest events/s while queried" "$QUERY_INGEST_RATE" "$WARN_RATE" \
    "$(calc %.2f "$QUERY_INGEST_RATE / $WARN_RATE")" "baseline: ingest without queries"
  printf '%-40s %12s %12s %8s   %s\n' "peak RSS MiB, log_level info" "$INFO_RSS_MB" "$WARN_RSS_MB" \
    "$(calc %.2f "$INFO_RSS_MB / $WARN_RSS_MB")" "baseline: log_level warn"
  printf '%-40s %12s\n' "data/local.db bytes per user" "$WARN_DB_PER_USER"
  printf '%-40s %12s %12s\n' "busy CPUs: ingest alone (warn), idle wrk" "$WARN_BUSY_CPUS" "$IDLE_BUSY_CPUS"
  printf '%-40s %12s %12s   %s\n' "CPUs for 0.6 of queries + 0.8 of ingest" "$CPU_NEED" "$(nproc)" \
    "baseline: the machine's CPUs"
  printf 'wrk: 2 threads, 16 connections, %s s, random users of the topic; riskd timed from its first row (%s s after start)\n' \
    "$WRK_SECONDS" "$WARN_JOIN"
  # Other work on the machine shows in every figure, the tail latencies most.
  printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  print_thread_tables
}

# Where the CPU of the two ingests went, by thread, from the first row to
# the last: microseconds of CPU and context switches per event.
print_thread_tables() {
  printf '\n== CPU by thread while riskd ingests (from the first row to the last)\n'
  printf '%-16s %9s %9s   %-16s %9s %9s\n' "warn" "us/event" "sw/event" "info" "us/event" "sw/event"
  paste -d'|' <(printf '%s\n' "$WARN_THREADS") <(printf '%s\n' "$INFO_THREADS") |
    awk -F'|' '{ printf "%-36s   %s\n", $1, $2 }'
}

# Instructions per thread and per function while riskd ingests under
# callgrind. Under valgrind the threads take turns on one core, so the counts,
# not the time, say which stage costs most.
profile() {
  command -v callgrind_annotate >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
  prepare
  # The first of RISKD_BENCH_BINARIES, when given: an earlier build's counts.
  [[ -n ${RISKD_BENCH_BINARIES:-} ]] && RISKD=${RISKD_BENCH_BINARIES%% *}
  local out=$WORK/callgrind
  mkdir -p "$out"
  RISKD_WRAPPER=(valgrind --tool=callgrind --separate-threads=yes
    "--callgrind-out-file=$out/callgrind.out.%p")
  ingest profile "${RISKD_PROFILE_LOG_LEVEL:-warn}" ""
  say "  applied in $(calc %.1f "$T_DONE - $T_FIRST") s under callgrind"
  stop_process "$RISKD_PID"
  RISKD_PID=
  printf '\n== instructions per thread while riskd ingests %s events over %s users (callgrind)\n' \
    "$EVENTS" "$USERS"
  printf '%-14s %15s %12s  %s\n' thread instructions "per event" file
  local file label total
  for file in "$out"/callgrind.out.*; do
    total=$(sed -n 's/^totals: *//p; s/^summary: *//p' "$file" | head -n 1) || true
    # Threads that did next to nothing (idle HTTP and librdkafka threads) are left out.
    [[ -n $total ]] && ((total >= EVENTS)) || continue
    label=$(thread_label "$file")
    printf '%-14s %15s %12s  %s\n' "$label" "$total" "$((total / EVENTS))" "$(basename "$file")" |
      tee -a "$out/threads.txt"
  done
  # Where the two busiest threads of the service spend it.
  for label in "store writer" consumer; do
    file=$(awk -v l="$label" '$0 ~ "^"l" " { print $NF }' "$out/threads.txt" | head -n 1)
    [[ -n $file ]] || continue
    printf '\n== %s (%s), inclusive\n' "$label" "$file"
    callgrind_annotate --inclusive=yes "$out/$file" 2>/dev/null | sed -n '/file:function/,$p' |
      grep -F -e riskd:: -e sqlite3_step -e rd_kafka_ -e simdjson | head -n 20 | cut -c1-150 || true
  done
  echo "profiles: $out (callgrind_annotate or kcachegrind)"
}

# Names a callgrind thread file by the service's code it runs.
thread_label() {  # file
  local functions
  functions=$(callgrind_annotate --inclusive=yes "$1" 2>/dev/null | sed -n '/file:function/,$p' |
    head -n 40) || true
  case $functions in
    *database::Writer::Run*) echo "store writer" ;;
    *connector::Read*) echo consumer ;;
    *"???:main "*) echo "main (pump)" ;;
    *rest::* | *boost::asio*) echo http ;;
    *librdkafka*) echo librdkafka ;;
    *) echo other ;;
  esac
}

# Rounds of the ceiling and every binary's SQLite figures; one line per run,
# then the median of each figure per binary. The machine's other load moves
# every figure, so binaries are compared within rounds, not across runs.
measure_sqlite_rounds() {
  local binaries=(${RISKD_BENCH_BINARIES:-$RISKD}) rounds=${RISKD_BENCH_ROUNDS:-3} round binary
  local modes=(${RISKD_BENCH_JOURNAL_MODES:-}) mode variant variants=()
  ((${#modes[@]})) || modes=("")
  local rows=$WORK/sqlite_rounds.txt
  # A variant is a binary, with ":<journal mode>" when modes are compared.
  for binary in "${binaries[@]}"; do
    for mode in "${modes[@]}"; do variants+=("$binary${mode:+:$mode}"); done
  done
  prepare
  : >"$rows"
  for ((round = 1; round <= rounds; round++)); do
    measure_ceiling
    for variant in "${variants[@]}"; do
      RISKD=${variant%%:*}
      mode=${variant#"$RISKD"}
      set_variant_mode "${mode#:}"
      say "round $round: $variant"
      measure_sqlite
      printf '%s\n' "$WARN_THREADS" >"$WORK/threads_$(basename "$variant")_warn.txt"
      printf '%s\n' "$INFO_THREADS" >"$WORK/threads_$(basename "$variant")_info.txt"
      # variant round ceiling warn warn-ratio info info-ratio busy-rps idle-rps
      # rps-ratio busy-p50 busy-p99 idle-p99 ingest-queried queried-ratio
      # warn-rss info-rss warn-busy-cpus idle-busy-cpus cpus-needed
      printf '%s %d %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s\n' "$variant" "$round" \
        "$CEIL_RATE" "$WARN_RATE" "$(calc %.3f "$WARN_RATE / $CEIL_RATE")" \
        "$INFO_RATE" "$(calc %.3f "$INFO_RATE / $CEIL_RATE")" "$BUSY_RPS" "$IDLE_RPS" \
        "$(calc %.3f "$BUSY_RPS / $IDLE_RPS")" "$BUSY_P50" "$BUSY_P99" "$IDLE_P99" \
        "$QUERY_INGEST_RATE" "$(calc %.3f "$QUERY_INGEST_RATE / $WARN_RATE")" \
        "$WARN_RSS_MB" "$INFO_RSS_MB" "$WARN_BUSY_CPUS" "$IDLE_BUSY_CPUS" "$CPU_NEED" | tee -a "$rows"
      find "$WORK/queries" -mindepth 1 -not -name riskd.stderr -delete
    done
  done
  printf '\n== riskd on data/local.db: %s events over %s users, %s rounds, median per variant\n' \
    "$EVENTS" "$USERS" "$rounds"
  printf '%-10s %-9s %-10s %-9s %-8s %-8s %-9s %-9s %-8s %-9s %-8s %-8s %-9s %-9s %-8s\n' "" warn/ceil info/ceil \
    busy/idle busy-rps idle-rps p50-ms busy-p99 idle-p99 queried/w warn-MiB info-MiB warn-CPUs idle-CPUs CPUs-need
  for variant in "${variants[@]}"; do
    print_medians "$variant" "$rows" \
      "%-9.3f %-10.3f %-9.3f %-8.0f %-8.0f %-9.2f %-9.2f %-8.2f %-9.3f %-8.1f %-8.1f %-9.2f %-9.2f %-8.2f" \
      5 7 10 8 9 11 12 13 15 16 17 18 19 20 | sed "s|^|$(printf '%-10s' "$(basename "$variant")") |"
  done
  printf 'per run: %s; load average at the end: %s\n' "$rows" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'CPUs-need: 0.6 of idle-CPUs (the queries target) + 0.8 of warn-CPUs (the ingest-while-queried bound), of %s\n' "$(nproc)"
  for variant in "${variants[@]}"; do
    WARN_THREADS=$(<"$WORK/threads_$(basename "$variant")_warn.txt")
    INFO_THREADS=$(<"$WORK/threads_$(basename "$variant")_info.txt")
    printf '\n%s, last round:' "$(basename "$variant")"
    print_thread_tables
  done
}

# Open-loop rounds: every binary of RISKD_BENCH_BINARIES in turn in each
# round, so that a change meets the same load as the build before it. Per
# run: the ingest alone (warn), open-loop queries at OPEN_RATE against that riskd once
# idle, the same during a catch-up, and wrk at full speed during
# another (the ingest must keep going under it).
measure_open_loop_rounds() {
  local binaries=(${RISKD_BENCH_BINARIES:-$RISKD}) rounds=${RISKD_BENCH_ROUNDS:-3} round binary
  local rows=$WORK/open_loop_rounds.txt idle_wrk=$WORK/wrk_idle.txt busy=$WORK/wrk_during_ingest.txt
  local modes=(${RISKD_BENCH_JOURNAL_MODES:-}) mode variants=()
  ((${#modes[@]})) || modes=("")
  # A variant is a binary, with ":<journal mode>" when modes are compared.
  for binary in "${binaries[@]}"; do
    for mode in "${modes[@]}"; do variants+=("$binary${mode:+:$mode}"); done
  done
  prepare
  write_wrk_script
  # The mode `pg`: that binary with database_url, on a test PostgreSQL
  # server of its own, serving on port 8080 like the others.
  if [[ " ${modes[*]//+idle/} " == *" pg "* ]]; then
    say "starting a test PostgreSQL server from an empty cluster in $RISKD_PG_STATE"
    PG_STARTED=1
    pg_start --fresh
    pg_session_open
    PG_RUN_HTTP=
    PG_EMPTY_EACH_INGEST=1
  fi
  : >"$rows"
  for ((round = 1; round <= rounds; round++)); do
    for binary in "${variants[@]}"; do
      RISKD=${binary%%:*}
      mode=${binary#"$RISKD"}
      set_variant_mode "${mode#:}"
      STORE=sqlite
      if [[ $JOURNAL_MODE == pg ]]; then
        STORE=pg
        JOURNAL_MODE=
      fi
      say "round $round: $binary"
      ingest warn warn ""
      WARN_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
      WARN_SECONDS=$(calc %.1f "$T_DONE - $T_FIRST")
      if [[ -z ${OPEN_RATE:-} ]]; then
        WRK_SECONDS=$(calc %d "$WARN_SECONDS / 2")
        ((WRK_SECONDS >= 3)) || WRK_SECONDS=3
        ((WRK_SECONDS <= 15)) || WRK_SECONDS=15
        say "wrk against the idle riskd (${WRK_SECONDS} s)"
        start_wrk "$WRK_SECONDS" "$idle_wrk"
        wait "$WRK_PID" || true
        WRK_PID=
        read_wrk "$idle_wrk"
        IDLE_RPS=$WRK_RPS
      fi
      open_loop_idle
      finish_ingest warn
      open_loop_catch_up
      # wrk for the whole ingest: stopped (it reports on SIGINT) once the
      # last event is applied.
      wrk_during_ingest() { start_wrk 600 "$busy"; }
      ingest queries warn wrk_during_ingest
      kill -INT "$WRK_PID" 2>/dev/null || true
      wait "$WRK_PID" || true
      WRK_PID=
      QUERY_INGEST_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
      read_wrk "$busy"
      finish_ingest queries
      say "  under wrk at full speed: ingest $QUERY_INGEST_RATE events/s, $WRK_RPS requests/s"
      # binary round warn ol-ingest ol-ratio wrk-ingest wrk-ratio busy-rps,
      # then idle and catch-up: OL_FIGURES (bench/http/open_loop.sh), then
      # riskd's own p99 and p99.9 during the catch-up (riskd_own_quantiles)
      printf '%s %d %s %s %s %s %s %s %s %s %s\n' "$binary" "$round" "$WARN_RATE" \
        "$OPEN_INGEST_RATE" "$(calc %.3f "$OPEN_INGEST_RATE / $WARN_RATE")" "$QUERY_INGEST_RATE" \
        "$(calc %.3f "$QUERY_INGEST_RATE / $WARN_RATE")" "$WRK_RPS" "$IDLE_OL" "$CATCH_UP_OL" \
        "$RISKD_OWN" | tee -a "$rows"
    done
  done
  printf '\n== open-loop queries at %s requests/s (a quarter of %s, the idle wrk rate), %s s idle and the whole catch-up; %s events over %s users, %s rounds, median per binary\n' \
    "$OPEN_RATE" "$IDLE_RPS" "$OPEN_SECONDS" "$EVENTS" "$USERS" "$rounds"
  printf '%-12s %-9s %-9s %-8s %-8s %-9s %-8s %-8s %-9s %-7s %-8s %-9s %-9s %-9s %-9s %-9s %-9s\n' "" ingest/s \
    R-ingest/ wrk-ing/ idle-p99 idle-p999 cu-p50 cu-p99 cu-p999 cu-2xx cu-lag99 cu-p99s cu-p999s \
    idle-2xx wrk-rps own-p99 own-p999
  for binary in "${variants[@]}"; do
    print_medians "$binary" "$rows" \
      "%-9.0f %-9.3f %-8.3f %-8.2f %-9.2f %-8.2f %-8.2f %-9.2f %-7.4f %-8.2f %-9.2f %-9.2f %-9.4f %-9.0f %-9g %-9g" \
      3 5 7 12 13 20 21 22 23 24 25 26 14 8 27 28 | sed "s|^|$(basename "$binary") |"
  done
  printf 'R-ingest/, wrk-ing/: ingest while queried at R, and by wrk at full speed, of the ingest alone\n'
  printf 'cu-*: during the catch-up; latencies from each request'"'"'s due time, cu-p99s, cu-p999s from its start; 2xx: share answered within %s\n' \
    "$OPEN_LOOP_TIMEOUT"
  printf 'own-*: riskd'"'"'s own durations during the catch-up (its /metrics histogram): within that many ms\n'
  printf 'per run: %s; load average at the end: %s\n' "$rows" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# riskd's CPU per event (all threads, user and system, from the first row to
# the last) at warn, every binary of RISKD_BENCH_BINARIES in each round; the
# order is reversed every other round, so that neither binary always meets
# the broker's or the machine's state after the other one.
measure_cpu_rounds() {
  local binaries=(${RISKD_BENCH_BINARIES:-$RISKD}) rounds=${RISKD_BENCH_ROUNDS:-3} round i
  local rows=$WORK/cpu_rounds.txt order first us rate
  prepare
  : >"$rows"
  for ((round = 1; round <= rounds; round++)); do
    order=("${binaries[@]}")
    if ((round % 2 == 0)); then
      order=()
      for ((i = ${#binaries[@]} - 1; i >= 0; i--)); do order+=("${binaries[i]}"); done
    fi
    for RISKD in "${order[@]}"; do
      say "round $round: $RISKD"
      ingest warn warn ""
      rate=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
      # The broker's line is not riskd's.
      us=$(grep -v '^broker' <<<"$THREAD_TABLE" | awk '{ s += $2 } END { printf "%.3f", s }')
      finish_ingest warn
      say "  $rate events/s, riskd $us us of CPU per event"
      printf '%s\n' "$THREAD_TABLE" >"$WORK/cpu_threads_${RISKD//\//_}_$round.txt"
      # binary round us-per-event events/s peak-RSS-MiB
      printf '%s %d %s %s %s\n' "$RISKD" "$round" "$us" "$rate" "$(calc %.1f "$PEAK_RSS_KB / 1024")" |
        tee -a "$rows"
    done
  done
  printf '\n== riskd CPU per event at log_level warn, all threads, whole catch-up: %s events over %s users, %s rounds, median per binary\n' \
    "$EVENTS" "$USERS" "$rounds"
  printf '%10s %10s %10s %10s  %s\n' us/event of-first events/s peak-MiB binary
  first=$(print_medians "${binaries[0]}" "$rows" "%.3f" 3)
  for RISKD in "${binaries[@]}"; do
    us=$(print_medians "$RISKD" "$rows" "%.3f" 3)
    printf '%10s %10s %10s %10s  %s\n' "$us" "$(calc %.3f "$us / $first")" \
      "$(print_medians "$RISKD" "$rows" "%.0f" 4)" "$(print_medians "$RISKD" "$rows" "%.1f" 5)" "$RISKD"
  done
  printf 'per round, of the first binary:'
  for ((round = 1; round <= rounds; round++)); do
    awk -v r="$round" -v b="${binaries[0]}" '$2 == r { v[$1] = $3 } END { for (k in v) if (k != b) printf " %.3f", v[k] / v[b] }' "$rows"
  done
  printf '\nper run: %s; load average at the end: %s\n' "$rows" "$(cut -d' ' -f1-3 /proc/loadavg)"
  for RISKD in "${binaries[@]}"; do
    printf '\n%s, last round, by thread (us/event, switches/event):\n' "$RISKD"
    cat "$WORK/cpu_threads_${RISKD//\//_}_$rounds.txt"
  done
}

# The ops listener's cost alone: one ingest leaves the store the query
# rounds read, then the ops comparison.
measure_ops_only() {
  prepare
  write_wrk_script
  ingest queries warn ""
  finish_ingest queries keep
  measure_ops
  print_ops_table
}

RISKD_WRAPPER=()
case $mode in
  profile) profile ;;
  sqlite) measure_sqlite_rounds ;;
  ops) measure_ops_only ;;
  openloop) measure_open_loop_rounds ;;
  cpu) measure_cpu_rounds ;;
  *) measure ;;
esac
