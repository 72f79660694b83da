#!/usr/bin/env bash
# ./dev soak MINUTES   steady load on an optimised riskd for MINUTES minutes
#
# Starts a test broker of its own from empty storage and the optimised riskd
# (build/release, as ./dev build makes it), then keeps two loads running:
#   produce  SOAK_EVENTS_PER_S events a second (default 500) over
#            SOAK_USERS users (default 50000), sent once a second;
#   query    wrk, SOAK_QUERY_CONNECTIONS connections (default 4), each
#            asking for a random user every SOAK_QUERY_DELAY_MS (default 10).
# Once a minute it prints riskd's resident memory, open descriptors,
# threads, the rows of data/local.db and what was produced. At the end it
# waits for the last event to be applied and prints the spread of RSS and
# descriptors after the first minute: both must stay flat.
#
# The broker and riskd use the fixed test ports (19092-19094, 8080): run it
# when no tests run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export RISKD_KAFKA_STATE=${RISKD_SOAK_KAFKA_STATE:-/tmp/riskd-soak-kafka}
# shellcheck source=../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../bench/ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"

MINUTES=${1:-}
[[ $MINUTES =~ ^[1-9][0-9]*$ ]] || { echo "usage: ./dev soak MINUTES" >&2; exit 2; }
RATE=${SOAK_EVENTS_PER_S:-500}
USERS=${SOAK_USERS:-50000}
QUERY_CONNECTIONS=${SOAK_QUERY_CONNECTIONS:-4}
QUERY_DELAY_MS=${SOAK_QUERY_DELAY_MS:-10}
LOG_LEVEL=${SOAK_LOG_LEVEL:-info}

BUILD=$ROOT/build/release
RISKD=$BUILD/riskd
PRODUCE=$BUILD/bench/ingest/produce_events
WORK=$ROOT/build/soak-run
SENT_FILE=$WORK/batches_sent

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

RISKD_PID=
PRODUCER_PID=
WRK_PID=
cleanup() { end_load_run $? soak "$WORK" "$WRK_PID" "$PRODUCER_PID" "$RISKD_PID"; }
trap cleanup EXIT

prepare() {
  prepare_load_run "$BUILD" riskd produce_events
  rm -rf "$WORK"
  write_riskd_config "$WORK" "$LOG_LEVEL"
  echo 0 >"$SENT_FILE"
  start_riskd "$WORK" "$RISKD"
  wait_riskd_http "$RISKD_PID"
}

# Batch b gives level b to the RATE users that follow the previous batch's,
# wrapping round at USERS: every user is updated again and again, and the
# store settles at USERS rows.
produce_forever() {
  local batch=0 i start pairs
  for (( ; ; batch++)); do
    start=$EPOCHREALTIME
    pairs=()
    for ((i = 0; i < RATE; i++)); do
      pairs+=("s$(((batch * RATE + i) % USERS))" "$batch")
    done
    if ! "$PRODUCE" send --timestamp "b$batch" "${pairs[@]}" >/dev/null; then
      say "batch $batch was not delivered; the last-event check at the end will say so"
    fi
    echo "$((batch + 1))" >"$SENT_FILE"
    sleep "$(awk -v s="$start" -v n="$EPOCHREALTIME" 'BEGIN { d = 1 - (n - s); print (d > 0 ? d : 0) }')"
  done
}

start_queries() {  # seconds
  cat >"$WORK/query.lua" <<LUA
math.randomseed(11)
request = function()
  return wrk.format("GET", "/risk/score/s" .. math.random(0, $USERS - 1))
end
delay = function()
  return $QUERY_DELAY_MS
end
LUA
  wrk -t1 -c"$QUERY_CONNECTIONS" -d"$1"s --latency -s "$WORK/query.lua" \
    http://127.0.0.1:8080 >"$WORK/wrk.txt" 2>&1 &
  WRK_PID=$!
}

status_value() {  # key: riskd's /proc status value, first word
  sed -n "s/^$1:[[:space:]]*\\([0-9]*\\).*/\\1/p" "/proc/$RISKD_PID/status"
}

rows() {
  sqlite3 -readonly -cmd '.timeout 5000' "$WORK/data/local.db" 'SELECT count(*) FROM users;' \
    2>/dev/null || echo "?"
}

SAMPLES=()  # "minute rss_kb fds"
sample() {  # minute
  process_alive "$RISKD_PID" || { echo "riskd ended; see $WORK/riskd.stderr" >&2; exit 1; }
  local rss fds threads sent log_mb
  rss=$(status_value VmRSS)
  fds=$(find "/proc/$RISKD_PID/fd" -mindepth 1 -maxdepth 1 | wc -l)
  threads=$(status_value Threads)
  sent=$(($(<"$SENT_FILE") * RATE))
  log_mb=$(awk -v b="$(stat -c %s "$WORK/events.log")" 'BEGIN { printf "%.0f", b / 1048576 }')
  printf '%6s %10s %6s %8s %9s %12s %12s\n' "$1" "$((rss / 1024))" "$fds" "$threads" "$(rows)" \
    "$sent" "$log_mb"
  SAMPLES+=("$1 $rss $fds")
}

# The last event sent is applied once its user holds its batch's level.
wait_caught_up() {
  local batches last_user level i
  batches=$(<"$SENT_FILE")
  last_user="s$((((batches - 1) * RATE + RATE - 1) % USERS))"
  for ((i = 0; i < 120; i++)); do
    level=$(sqlite3 -readonly -cmd '.timeout 5000' "$WORK/data/local.db" \
      "SELECT risk_level FROM users WHERE user_id = '$last_user';" 2>/dev/null || true)
    if [[ $level == "$((batches - 1))" ]]; then
      say "every event applied: $((batches * RATE)) events in $batches batches, $(rows) rows"
      return 0
    fi
    sleep 1
  done
  echo "the last event ($last_user at level $((batches - 1))) was not applied within 2 minutes" >&2
  return 1
}

summary() {
  local line minute rss fds rss_min= rss_max= fd_min= fd_max=
  for line in "${SAMPLES[@]}"; do
    read -r minute rss fds <<<"$line"
    ((minute >= 1)) || continue  # the first minute fills caches and pools
    [[ -z $rss_min || $rss -lt $rss_min ]] && rss_min=$rss
    [[ -z $rss_max || $rss -gt $rss_max ]] && rss_max=$rss
    [[ -z $fd_min || $fds -lt $fd_min ]] && fd_min=$fds
    [[ -z $fd_max || $fds -gt $fd_max ]] && fd_max=$fds
  done
  printf '\n== soak: %s min, %s events/s over %s users, queries %s conn x 1 per %s ms, log_level %s\n' \
    "$MINUTES" "$RATE" "$USERS" "$QUERY_CONNECTIONS" "$QUERY_DELAY_MS" "$LOG_LEVEL"
  if [[ -n $rss_min ]]; then
    printf 'after minute 1: RSS %s..%s MiB (spread %s KiB), descriptors %s..%s\n' \
      "$((rss_min / 1024))" "$((rss_max / 1024))" "$((rss_max - rss_min))" "$fd_min" "$fd_max"
  fi
  awk '/Latency Distribution/ { latency = 1; print; next }
       latency && /^ / { print; next }
       { latency = 0 }
       /requests in|Non-2xx|Socket errors|Requests\/sec/ { print }' "$WORK/wrk.txt"
}

prepare
say "soak for $MINUTES min: $RATE events/s, queries on $QUERY_CONNECTIONS connections"
produce_forever &
PRODUCER_PID=$!
# wrk prints its figures only when its time is up: it ends just before the
# last sample.
start_queries $((MINUTES * 60 - 5))
printf '%6s %10s %6s %8s %9s %12s %12s\n' minute rss_mib fds threads rows events_sent log_mib
sample 0
for ((minute = 1; minute <= MINUTES; minute++)); do
  sleep 60
  sample "$minute"
done
stop_process "$PRODUCER_PID"
PRODUCER_PID=
wait "$WRK_PID" || true
WRK_PID=
wait_caught_up
summary
# events.log at info grows by gigabytes over a long soak; the figures above
# are what is kept.
rm -f "$WORK/events.log"
