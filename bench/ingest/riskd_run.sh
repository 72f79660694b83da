# Shared by scripts/demo.sh, scripts/bench.sh, scripts/soak.sh and
# bench/http: riskd in a working directory of its own, started in the
# background and stopped again, and the set-up and clean-up of load runs.
# Source testing/kafka/common.sh first (broker address, pass phrase).
# shellcheck shell=bash

# Whether a process runs (a zombie does not).
process_alive() {  # pid
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# TERM, then KILL after 10 s; returns once the process is gone (and reaped,
# when it is a child of this shell).
stop_process() {  # pid
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    process_alive "$pid" || break
    sleep 0.1
  done
  if process_alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    while process_alive "$pid"; do sleep 0.1; done
  fi
  wait "$pid" 2>/dev/null || true
}

# config/config.yaml for the test broker's TLS listener, and data/. A
# database_url makes the store that database; an http_address (HOST:PORT)
# moves the endpoint off port 8080.
write_riskd_config() {  # dir log_level [database_url [http_address]]
  mkdir -p "$1/config" "$1/data"
  # Quoted: YAML would turn a pass phrase that looks like a number or a
  # boolean into other text.
  cat >"$1/config/config.yaml" <<CONFIG
kafka_endpoint: $BROKER_HOST
kafka_port: $SSL_PORT
ssl_key_password: $(yaml_quoted "$CLIENT_KEY_PASSPHRASE")
log_level: $2
CONFIG
  [[ -n ${3:-} ]] && echo "database_url: $(yaml_quoted "$3")" >>"$1/config/config.yaml"
  [[ -n ${4:-} ]] && echo "http_address: $(yaml_quoted "$4")" >>"$1/config/config.yaml"
  return 0
}

yaml_quoted() {  # text
  local quote="'"
  printf "'%s'" "${1//$quote/$quote$quote}"
}

# Starts riskd (the command: its binary, or a tool that runs it) in `dir`,
# in a session of its own, and sets RISKD_PID. Its records go to
# dir/events.log (standard output only repeats them); librdkafka's lines go
# to dir/riskd.stderr.
start_riskd() {  # dir command...
  local dir=$1
  shift
  (cd "$dir" && exec setsid "$@" </dev/null >/dev/null 2>>"$dir/riskd.stderr") &
  RISKD_PID=$!
}

# Waits until riskd answers on `address` (HOST:PORT, default port 8080).
wait_riskd_http() {  # pid [address]
  local address=${2:-127.0.0.1:8080} i
  for ((i = 0; ; i++)); do
    curl -s -o /dev/null "http://$address/risk/score/-" && return 0
    process_alive "$1" || { echo "riskd ended at start" >&2; return 1; }
    ((i < 100)) || { echo "riskd does not answer on $address" >&2; return 1; }
    sleep 0.2
  done
}

# CPU time (user + system, clock ticks) of processes so far.
cpu_ticks() {  # pid...
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# The whole machine's CPU time so far, in clock ticks: "busy total", busy
# being everything but idle and I/O wait. Two snapshots give how many CPUs
# were busy in between, whoever used them (riskd, the broker, wrk, the
# bench's own polling).
machine_ticks() {
  awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat
}
busy_cpus() {  # "busy total" before, "busy total" after
  local before=($1) after=($2)
  awk -v b="$((after[0] - before[0]))" -v t="$((after[1] - before[1]))" -v n="$(nproc)" \
    'BEGIN { printf "%.2f", (t > 0 ? b / t * n : 0) }'
}

# The CPU ticks (user and system) and context switches (voluntary or not)
# of each thread of `pid` so far, summed by thread name (librdkafka's
# "rdk:..." threads as one; the main thread, the pump, under the process's
# name): one "name<TAB>ticks switches" line each.
thread_snapshot() {  # pid
  local task
  for task in /proc/"$1"/task/*; do
    printf '%s\t%s %s\n' "$(<"$task/comm")" "$(awk '{ print $14 + $15 }' "$task/stat")" \
      "$(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$task/status")"
  done 2>/dev/null | awk -F'\t' '{
      split($2, v, " "); name = $1; sub(/^rdk:.*/, "librdkafka", name)
      ticks[name] += v[1]; switches[name] += v[2]
    } END { for (n in ticks) print n "\t" ticks[n] " " switches[n] }' | sort
}

# Between two snapshots over `events` events: each thread name's CPU in
# microseconds per event and its context switches per event, busiest first;
# `extra` adds a "name ticks" pair measured elsewhere (the broker).
thread_table() {  # before after events hz [extra-name extra-ticks]
  awk -F'\t' -v events="$3" -v hz="$4" -v xname="${5:-}" -v xticks="${6:-0}" '
    FNR == NR { split($2, v, " "); t0[$1] = v[1]; s0[$1] = v[2]; next }
    { split($2, v, " "); dt = v[1] - t0[$1]; ds = v[2] - s0[$1]
      if (dt == 0 && ds < events / 1000) next  # idle meanwhile (HTTP, signals)
      printf "%-16s %9.2f %9.2f\n", $1, dt * 1e6 / hz / events, ds / events }
    END { if (xname != "") printf "%-16s %9.2f %9s\n", xname, xticks * 1e6 / hz / events, "-" }
  ' "$1" "$2" | sort -k2,2 -gr
}

port_8080_taken() {
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null
}

# For the load runs (bench, soak): builds the optimised `targets` in `build`,
# checks that port 8080 is free and starts a test broker from empty storage.
prepare_load_run() {  # build target...
  local build=$1
  shift
  "$KAFKA_DIR/setup.sh"
  say "building $* (optimised) in $build"
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRISKD_TESTS=OFF \
    -DRISKD_BENCH=ON >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
  if port_8080_taken; then
    echo "port 8080 is taken by another process; riskd needs it" >&2
    exit 1
  fi
  say "starting a test broker from empty storage in $STATE"
  "$KAFKA_DIR/start.sh" --fresh
}

# For the load runs' exit trap: stops `pids` (those not empty) and the test
# broker; after a failure says where riskd's files are.
end_load_run() {  # status what work_dir pid...
  local status=$1 what=$2 work=$3 pid
  shift 3
  for pid in "$@"; do
    [[ -n $pid ]] && stop_process "$pid"
  done
  "$KAFKA_DIR/stop.sh" 2>/dev/null || true
  ((status == 0)) || say "$what failed (status $status); riskd's files are in $work"
}
