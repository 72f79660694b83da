#!/usr/bin/env bash
# ./dev bench [EVENTS USERS]          end-to-end benchmark (default 1000000 events
#                                     over 100000 users), then the component ones
# ./dev bench profile [EVENTS USERS]  callgrind profile of riskd's ingest
#                                     (default 100000 events over 10000 users)
#
# The end-to-end run starts a test broker of its own from empty storage,
# writes EVENTS events over USERS users into ENTITY_RISK_LEVEL once, and then
# reads them all several times:
#   ceiling   a plain librdkafka consumer over the same TLS listener that
#             only counts (bench/ingest/ceiling_consumer.cpp)
#   riskd     log_level warn, then info: from the first row in data/local.db
#             until the table holds the last value of every user
#   queries   wrk against known users while riskd ingests (warn), and the
#             same against the idle riskd once the ingest is over
# riskd's consumer group is deleted before each of its runs, so each one
# reads the topic from the start into an empty working directory.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export RISKD_KAFKA_STATE=${RISKD_BENCH_KAFKA_STATE:-/tmp/riskd-bench-kafka}
# shellcheck source=../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../bench/ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"

BUILD=$ROOT/build/release
RISKD=$BUILD/riskd
TOOLS=$BUILD/bench/ingest
WORK=$ROOT/build/bench-run
GROUP=kafka_scanner_clients

mode=measure
if [[ ${1:-} == profile ]]; then
  mode=profile
  shift
fi
if [[ $mode == profile ]]; then
  EVENTS=${1:-100000} USERS=${2:-10000}
else
  EVENTS=${1:-1000000} USERS=${2:-100000}
fi
[[ $EVENTS =~ ^[0-9]+$ && $USERS =~ ^[0-9]+$ && $USERS -gt 0 && $EVENTS -ge $USERS ]] ||
  { echo "usage: ./dev bench [profile] [EVENTS USERS]   (EVENTS >= USERS > 0)" >&2; exit 2; }

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }
now() { printf '%s' "$EPOCHREALTIME"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# Everything started here is stopped on the way out, however it ends.
RISKD_PID=
WRK_PID=
cleanup() { end_load_run $? bench "$WORK" "$WRK_PID" "$RISKD_PID"; }
trap cleanup EXIT

prepare() {
  prepare_load_run "$BUILD" riskd produce_events ceiling_consumer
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
FULL_SQL="SELECT count(*) = $USERS AND sum(risk_level = ($EVENTS - 1 - CAST(substr(user_id, 2) AS INTEGER)) / $USERS) = $USERS FROM users;"

db_query() {  # dir sql -> result, or nothing while the table is not there yet
  [[ -f $1/data/local.db ]] || return 0
  sqlite3 -readonly -cmd '.timeout 2000' "$1/data/local.db" "$2" 2>/dev/null || true
}

# Runs riskd over the whole topic into an empty working directory and waits
# until every event is applied. Sets T_START, T_FIRST, T_DONE, PEAK_RSS_KB,
# DB_BYTES. `on_first` (a function name or "") runs once the first row is in.
ingest() {  # name log_level on_first
  local dir=$WORK/$1 tail_total tail_query i
  reset_group
  rm -rf "$dir"
  write_riskd_config "$dir" "$2"
  tail_total=$(wc -l <"$WORK/tail")
  tail_query=$(tail_sql)
  say "riskd ingest ($1, log_level $2)"
  for ((i = 0; i < 120; i++)); do
    port_8080_taken || break
    ((i > 0)) || say "  waiting for another process to free port 8080"
    sleep 1
  done
  T_START=$(now)
  start_riskd "$dir" "${RISKD_WRAPPER[@]}" "$RISKD"
  T_FIRST=
  for ((i = 0; ; i++)); do
    process_alive "$RISKD_PID" || { echo "riskd ended; see $dir/riskd.stderr" >&2; exit 1; }
    if [[ -z $T_FIRST && $(db_query "$dir" "SELECT EXISTS (SELECT 1 FROM users);") == 1 ]]; then
      T_FIRST=$(now)
      [[ -n $3 ]] && $3
    fi
    [[ -n $T_FIRST && $(db_query "$dir" "$tail_query") == "$tail_total" ]] && break
    ((i < 36000)) || { echo "ingest not done after an hour" >&2; exit 1; }
    sleep 0.1
  done
  T_DONE=$(now)
  for ((i = 0; ; i++)); do
    [[ $(db_query "$dir" "$FULL_SQL") == 1 ]] && break
    ((i < 60)) || { echo "the last events are in, but not every user holds its last value" >&2; exit 1; }
    sleep 1
    T_DONE=$(now)
  done
  PEAK_RSS_KB=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$RISKD_PID/status")
  DB_BYTES=$(stat -c %s "$dir/data/local.db")
}

# The riskd of an ingest goes; its files too, but for standard error (the
# info run's events.log alone is hundreds of megabytes).
finish_ingest() {  # name
  stop_process "$RISKD_PID"
  RISKD_PID=
  find "$WORK/$1" -mindepth 1 -not -name riskd.stderr -delete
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
start_wrk() {  # seconds output
  wrk -t2 -c16 -d"$1"s --latency -s "$WRK_SCRIPT" http://127.0.0.1:8080 >"$2" 2>&1 &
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

measure() {
  prepare
  say "ceiling: plain librdkafka consumer over TLS"
  local ceiling
  ceiling=$("$TOOLS/ceiling_consumer" "$EVENTS")
  CEIL_RATE=$(sed 's/.*events_per_s=\([0-9.]*\).*/\1/' <<<"$ceiling")
  say "  $ceiling"

  ingest warn warn ""
  WARN_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  WARN_JOIN=$(calc %.1f "$T_FIRST - $T_START")
  WARN_SECONDS=$(calc %.1f "$T_DONE - $T_FIRST")
  WARN_RSS_MB=$(calc %.1f "$PEAK_RSS_KB / 1024")
  WARN_DB_PER_USER=$(calc %.0f "$DB_BYTES / $USERS")
  finish_ingest warn
  say "  $WARN_RATE events/s ($WARN_SECONDS s after the first row, $WARN_JOIN s to it), peak RSS $WARN_RSS_MB MiB"

  ingest info info ""
  INFO_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  INFO_RSS_MB=$(calc %.1f "$PEAK_RSS_KB / 1024")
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
  local wrk_overran=""
  if process_alive "$WRK_PID"; then wrk_overran=" (ingest ended before wrk did)"; fi
  wait "$WRK_PID" || true
  WRK_PID=
  QUERY_INGEST_RATE=$(calc %.0f "$EVENTS / ($T_DONE - $T_FIRST)")
  read_wrk "$busy"
  BUSY_RPS=$WRK_RPS BUSY_P50=$WRK_P50_MS BUSY_P99=$WRK_P99_MS
  say "  during ingest: $BUSY_RPS requests/s, p50 $BUSY_P50 ms, p99 $BUSY_P99 ms$wrk_overran; ingest $QUERY_INGEST_RATE events/s"
  say "wrk against the idle riskd (${WRK_SECONDS} s)"
  start_wrk "$WRK_SECONDS" "$idle"
  wait "$WRK_PID" || true
  WRK_PID=
  read_wrk "$idle"
  IDLE_RPS=$WRK_RPS IDLE_P50=$WRK_P50_MS IDLE_P99=$WRK_P99_MS
  finish_ingest queries

  print_table "$wrk_overran"

  # The component benchmarks of other areas, when there are any.
  local area
  for area in store http; do
    if [[ -x $ROOT/bench/$area/run.sh ]]; then
      printf '\n== bench/%s\n' "$area"
      BUILD_DIR=$BUILD "$ROOT/bench/$area/run.sh"
    fi
  done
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
  printf 'wrk: 2 threads, 16 connections, %s s, random users of the topic; riskd timed from its first row (%s s after start)\n' \
    "$WRK_SECONDS" "$WARN_JOIN"
  # Other work on the machine shows in every figure, the tail latencies most.
  printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# Instructions per thread and per function while riskd ingests under
# callgrind. Under valgrind the threads take turns on one core, so the counts,
# not the time, say which stage costs most.
profile() {
  command -v callgrind_annotate >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
  prepare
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

RISKD_WRAPPER=()
if [[ $mode == profile ]]; then profile; else measure; fi
