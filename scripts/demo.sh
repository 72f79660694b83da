#!/usr/bin/env bash
# ./dev demo               build riskd, start the test broker and riskd in
#                          ./demo, send a few events and query them as a
#                          user would
# ./dev demo shared        the same with two riskd instances (./demo/shared-1
#                          on 127.0.0.1:8081, ./demo/shared-2 on :8082) that
#                          share the test PostgreSQL server as their store
# ./dev demo [shared] stop stop every riskd of the demo, the broker and the
#                          PostgreSQL server
#
# Everything the demo makes lives in ./demo (git-ignored): config/, data/,
# events.log, riskd's pid and standard error, and the broker's and the
# PostgreSQL server's own state, kept apart from the test runs' servers so
# that those never wipe it. Running it again restarts riskd on the same data
# and adds events.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO=$ROOT/demo
export RISKD_KAFKA_STATE=$DEMO/kafka
export RISKD_PG_STATE=$DEMO/postgres
# shellcheck source=../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../bench/ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"
# shellcheck source=../bench/ingest/pg_store.sh
source "$ROOT/bench/ingest/pg_store.sh"

BUILD=$ROOT/build/release
RISKD=$BUILD/riskd
PRODUCE=$BUILD/bench/ingest/produce_events
# The working directory of each riskd, and where it answers.
SINGLE=("$DEMO=127.0.0.1:8080")
SHARED=("$DEMO/shared-1=127.0.0.1:8081" "$DEMO/shared-2=127.0.0.1:8082")

step() { printf '\n== %s\n' "$*"; }

# The pid of the demo's riskd in `dir`, or nothing: a pid file left behind
# may name another process by now.
demo_riskd_pid() {  # dir
  [[ -f $1/riskd.pid ]] || return 0
  local pid
  pid=$(<"$1/riskd.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  # 2>/dev/null before the <, which fails once the process is gone.
  if [[ $(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | head -n 1) == "$RISKD" &&
    $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$1" ]]; then
    printf '%s' "$pid"
  fi
}

# SIGTERM: riskd applies what it has read and commits it before it ends
# (stop_process kills it after 10 s; what it read but did not apply is read
# again by the next start).
stop_riskd() {  # dir
  local pid
  pid=$(demo_riskd_pid "$1")
  if [[ -n $pid ]]; then
    stop_process "$pid"
    echo "riskd stopped (pid $pid, $1)"
  fi
  rm -f "$1/riskd.pid"
}

stop_all() {
  local instance
  for instance in "${SINGLE[@]}" "${SHARED[@]}"; do
    stop_riskd "${instance%%=*}"
  done
  "$KAFKA_DIR/stop.sh"
  pg_stop
}

variant=single
if [[ ${1:-} == shared ]]; then
  variant=shared
  shift
fi
if [[ ${1:-} == stop && $# -eq 1 ]]; then
  stop_all
  echo "demo stopped; its data stays in $DEMO (delete it to start afresh)"
  exit 0
fi
[[ $# -eq 0 ]] || { echo "usage: ./dev demo [shared] [stop]" >&2; exit 2; }
if [[ $variant == shared ]]; then
  INSTANCES=("${SHARED[@]}")
else
  INSTANCES=("${SINGLE[@]}")
fi

# A demo that fails half-way leaves nothing running.
on_exit() {
  local status=$?
  if ((status != 0)); then
    echo "demo failed (status $status); stopping what it started" >&2
    local instance
    for instance in "${INSTANCES[@]}"; do
      [[ -s ${instance%%=*}/riskd.stderr ]] && tail -n 20 "${instance%%=*}/riskd.stderr" >&2
    done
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

for instance in "${INSTANCES[@]}"; do
  stop_riskd "${instance%%=*}"  # one of an earlier demo
  if (exec 3<>"/dev/tcp/${instance#*=}") 2>/dev/null; then
    echo "${instance#*=} is taken by another process; riskd needs it" >&2
    exit 1
  fi
done

step "starting the test broker (TLS on $BROKER_HOST:$SSL_PORT, client files in $INSTALL_DIR)"
"$KAFKA_DIR/start.sh"

# The single riskd keeps its store in data/local.db and answers on the
# default port; the shared ones are told both.
database_url="" http_address=""
if [[ $variant == shared ]]; then
  step "starting the test PostgreSQL server ($PG_HOST:$PG_PORT, state in $RISKD_PG_STATE)"
  pg_start
  database_url=$PG_URL
fi
for instance in "${INSTANCES[@]}"; do
  dir=${instance%%=*} address=${instance#*=}
  [[ $variant == shared ]] && http_address=$address
  step "starting riskd in $dir"
  write_riskd_config "$dir" info "$database_url" "$http_address"
  cat "$dir/config/config.yaml"
  start_riskd "$dir" "$RISKD"
  echo "$RISKD_PID" >"$dir/riskd.pid"
  wait_riskd_http "$RISKD_PID" "$address"
  echo "riskd is up (pid $RISKD_PID), answering on http://$address"
done

step "sending sample events through the PLAINTEXT listener ($BROKER_HOST:$PLAINTEXT_PORT)"
now=$(date +%s)
earlier=$(date -u -d "@$((now - 300))" +%Y-%m-%dT%H:%M:%SZ)
latest=$(date -u -d "@$now" +%Y-%m-%dT%H:%M:%SZ)
"$PRODUCE" send --timestamp "$earlier" alice 2 bob 5 carol 1
"$PRODUCE" send --timestamp "$latest" alice 7 carol 3

step "waiting until riskd has applied them"
applied() {  # address user level timestamp
  local answer
  answer=$(curl -s "http://$1/risk/score/$2") || return 1
  [[ $answer == *"\"last_update\":\"$4\""* && $answer == *"\"risk_level\":$3}"* ]]
}
all_applied() {
  local instance address
  for instance in "${INSTANCES[@]}"; do
    address=${instance#*=}
    process_alive "$(demo_riskd_pid "${instance%%=*}")" ||
      { echo "riskd in ${instance%%=*} ended" >&2; exit 1; }
    applied "$address" alice 7 "$latest" && applied "$address" carol 3 "$latest" &&
      applied "$address" bob 5 "$earlier" || return 1
  done
}
# A restarted riskd rejoins the consumer group only once the group has
# given up on the member it replaced (6 s).
for ((i = 0; ; i++)); do
  all_applied && break
  ((i < 240)) || { echo "the events were not applied within 2 minutes" >&2; exit 1; }
  sleep 0.5
done
echo "applied after $(((i + 1) / 2)) s"

step "asking riskd, as a client would"
for user in alice nobody; do
  for instance in "${INSTANCES[@]}"; do
    echo "\$ curl -s http://${instance#*=}/risk/score/$user"
    curl -s "http://${instance#*=}/risk/score/$user"
    echo
  done
done
echo "(alice is known: her latest level and times; nobody was never seen: the default record, risk level -1)"
if [[ $variant == shared ]]; then
  echo "(both instances answer from the one database: each applies the partitions the group gave it)"
  for instance in "${INSTANCES[@]}"; do
    echo "  ${instance%%=*}: $(grep -c -e 'exists in the database' -e 'does not exist in the database' \
      "${instance%%=*}/events.log" || true) events applied so far"
  done
fi

first=${INSTANCES[0]}
stop_command="./dev demo stop"
[[ $variant == shared ]] && stop_command="./dev demo shared stop"
cat <<EOF

== riskd keeps running (${#INSTANCES[@]} instance(s)) with the test broker
  its log:           ${first%%=*}/events.log      (tail -f it; librdkafka's lines: ${first%%=*}/riskd.stderr)
  send more events:  $PRODUCE send dave 4 alice 9
  then ask:          curl -s http://${first#*=}/risk/score/dave
  stop everything:   $stop_command
EOF
