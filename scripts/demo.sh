#!/usr/bin/env bash
# ./dev demo        build riskd, start the test broker and riskd in ./demo,
#                   send a few events and query them as a user would
# ./dev demo stop   stop riskd and the broker
#
# Everything the demo makes lives in ./demo (git-ignored): config/, data/,
# events.log, riskd's pid and standard error, and the broker's own topic
# state, kept apart from the test runs' broker so that those never wipe it.
# Running it again restarts riskd on the same data and adds events.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO=$ROOT/demo
export RISKD_KAFKA_STATE=$DEMO/kafka
# shellcheck source=../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../bench/ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"

BUILD=$ROOT/build/release
RISKD=$BUILD/riskd
PRODUCE=$BUILD/bench/ingest/produce_events
PID_FILE_RISKD=$DEMO/riskd.pid
HTTP=http://127.0.0.1:8080

step() { printf '\n== %s\n' "$*"; }

# The pid of the demo's riskd, or nothing: a pid file left behind may name
# another process by now.
demo_riskd_pid() {
  [[ -f $PID_FILE_RISKD ]] || return 0
  local pid
  pid=$(<"$PID_FILE_RISKD")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if [[ $(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1) == "$RISKD" &&
    $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$DEMO" ]]; then
    printf '%s' "$pid"
  fi
}

# riskd has no orderly stop. Events read but not yet applied are read again
# by the next start: only applied events' offsets are committed.
stop_riskd() {
  local pid
  pid=$(demo_riskd_pid)
  if [[ -n $pid ]]; then
    stop_process "$pid"
    echo "riskd stopped (pid $pid)"
  fi
  rm -f "$PID_FILE_RISKD"
}

stop_all() {
  stop_riskd
  "$KAFKA_DIR/stop.sh"
}

if [[ ${1:-} == stop ]]; then
  stop_all
  echo "demo stopped; its data stays in $DEMO (delete it to start afresh)"
  exit 0
fi
[[ $# -eq 0 ]] || { echo "usage: ./dev demo [stop]" >&2; exit 2; }

# A demo that fails half-way leaves nothing running.
on_exit() {
  local status=$?
  if ((status != 0)); then
    echo "demo failed (status $status); stopping what it started" >&2
    [[ -s $DEMO/riskd.stderr ]] && tail -n 20 "$DEMO/riskd.stderr" >&2
    stop_all >&2 || true
  fi
}
trap on_exit EXIT

step "fetching the test broker (Maven jars, cached in $CACHE)"
"$KAFKA_DIR/setup.sh"

step "building riskd (optimised) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRISKD_TESTS=OFF \
  -DRISKD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target riskd produce_events

stop_riskd  # one of an earlier demo
if port_8080_taken; then
  echo "port 8080 is taken by another process; riskd needs it" >&2
  exit 1
fi

step "starting the test broker (TLS on $BROKER_HOST:$SSL_PORT, client files in $INSTALL_DIR)"
"$KAFKA_DIR/start.sh"

step "starting riskd in $DEMO"
write_riskd_config "$DEMO" info
cat "$DEMO/config/config.yaml"
start_riskd "$DEMO" "$RISKD"
echo "$RISKD_PID" >"$PID_FILE_RISKD"
wait_riskd_http "$RISKD_PID"
echo "riskd is up (pid $RISKD_PID), answering on $HTTP"

step "sending sample events through the PLAINTEXT listener ($BROKER_HOST:$PLAINTEXT_PORT)"
now=$(date +%s)
earlier=$(date -u -d "@$((now - 300))" +%Y-%m-%dT%H:%M:%SZ)
latest=$(date -u -d "@$now" +%Y-%m-%dT%H:%M:%SZ)
"$PRODUCE" send --timestamp "$earlier" alice 2 bob 5 carol 1
"$PRODUCE" send --timestamp "$latest" alice 7 carol 3

step "waiting until riskd has applied them"
applied() {  # user level timestamp
  local answer
  answer=$(curl -s "$HTTP/risk/score/$1") || return 1
  [[ $answer == *"\"last_update\":\"$3\""* && $answer == *"\"risk_level\":$2}"* ]]
}
# A restarted riskd rejoins the consumer group only once the group has
# given up on the member it replaced (6 s).
for ((i = 0; ; i++)); do
  applied alice 7 "$latest" && applied carol 3 "$latest" && applied bob 5 "$earlier" && break
  process_alive "$RISKD_PID" || { echo "riskd ended" >&2; exit 1; }
  ((i < 240)) || { echo "the events were not applied within 2 minutes" >&2; exit 1; }
  sleep 0.5
done
echo "applied after $(((i + 1) / 2)) s"

step "asking riskd, as a client would"
for user in alice nobody; do
  echo "\$ curl -s $HTTP/risk/score/$user"
  curl -s "$HTTP/risk/score/$user"
  echo
done
echo "(alice is known: her latest level and times; nobody was never seen: the default record, risk level -1)"

cat <<EOF

== riskd keeps running (pid $RISKD_PID) with the test broker
  its log:           $DEMO/events.log      (tail -f it; librdkafka's lines: $DEMO/riskd.stderr)
  send more events:  $PRODUCE send dave 4 alice 9
  then ask:          curl -s $HTTP/risk/score/dave
  stop everything:   ./dev demo stop
EOF
