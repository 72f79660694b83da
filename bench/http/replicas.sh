#!/usr/bin/env bash
# bench/http/replicas.sh [USERS] [SECONDS]
#
# Queries per second of two replicas behind nginx against one replica behind
# the same nginx (deploy/examples/nginx-replicas.conf, its addresses moved
# to this machine), over USERS stored users (default 1000000), wrk over
# kept-alive connections, alternating, RISKD_BENCH_ROUNDS rounds (default
# 3; the median shown). Both replicas serve copies of one store; no broker
# is needed for queries. A report, not a target: on a machine with few
# CPUs, nginx, wrk and the replicas share them.
#   BUILD_DIR=build/bench to share an optimised build (the default)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"
# shellcheck source=serve.sh
source "$ROOT/bench/http/serve.sh"

USERS=${1:-1000000}
SECONDS_EACH=${2:-10}
[[ $USERS =~ ^[0-9]+$ && $USERS -gt 0 && $SECONDS_EACH =~ ^[0-9]+$ && $SECONDS_EACH -gt 0 ]] ||
  { echo "usage: bench/http/replicas.sh [USERS] [SECONDS]" >&2; exit 2; }
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
ROUNDS=${RISKD_BENCH_ROUNDS:-3}
REPLICA_ADDRESSES=(127.0.0.1:18091 127.0.0.1:18092)
NGINX_ADDRESS=127.0.0.1:18090
WRK_ARGS=(-t2 -c64 --latency)

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

WORK=
PIDS=()
NGINX_PID=
stop_nginx() {
  [[ -n $NGINX_PID ]] && { kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; }
  NGINX_PID=
}
cleanup() {
  stop_nginx
  for pid in "${PIDS[@]}"; do stop_process "$pid"; done
  [[ -n $WORK ]] && rm -rf "$WORK"
}
trap cleanup EXIT

build_http_bench riskd
for address in "${REPLICA_ADDRESSES[@]}" "$NGINX_ADDRESS"; do
  if port_open "${address##*:}"; then
    echo "port ${address##*:} is taken by another process" >&2
    exit 1
  fi
done
[[ -f /certs/client.key ]] || "$KAFKA_DIR/certs.sh"

WORK=$(mktemp -d "$BUILD_DIR/replicas-bench.XXXXXX")
chmod go+rx "$WORK"
write_riskd_config "$WORK/store" warn
fill_users "$WORK/store/data/local.db" "$USERS"
for n in 0 1; do
  dir=$WORK/replica-$n
  write_riskd_config "$dir" warn "" "${REPLICA_ADDRESSES[$n]}"
  echo "replica: true" >>"$dir/config/config.yaml"
  cp "$WORK/store/data/local.db" "$dir/data/"
  say "starting replica $n on ${REPLICA_ADDRESSES[$n]}"
  start_riskd "$dir" "$BUILD_DIR/riskd"
  PIDS+=("$RISKD_PID")
  wait_riskd_http "$RISKD_PID" "${REPLICA_ADDRESSES[$n]}"
done

# nginx with the example's upstream and server, given `count` replicas.
start_balancer() {  # count
  local dir=$WORK/nginx-$1
  mkdir -p "$dir/logs"
  {
    printf 'worker_processes auto;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n' "$dir" "$dir"
    printf 'events { worker_connections 4096; }\nhttp {\n  access_log off;\n'
    sed -e "s|10.0.0.11:8080|${REPLICA_ADDRESSES[0]}|" -e "s|10.0.0.12:8080|${REPLICA_ADDRESSES[1]}|" \
      -e "s|listen 8080;|listen $NGINX_ADDRESS;|" "$ROOT/deploy/examples/nginx-replicas.conf" |
      if (($1 == 1)); then grep -v "${REPLICA_ADDRESSES[1]}"; else cat; fi
    printf '}\n'
  } >"$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/logs/error.log" &
  NGINX_PID=$!
  for ((i = 0; i < 50; i++)); do port_open "${NGINX_ADDRESS##*:}" && return; sleep 0.1; done
  echo "nginx does not start:" >&2
  cat "$dir/logs/error.log" >&2
  exit 1
}

cat >"$WORK/single.lua" <<LUA
local users = $USERS
function setup(thread) thread:set("seed", math.random(1, 1e9)) end
function init(args) math.randomseed(seed) end
function request()
  return wrk.format("GET", "/risk/score/user-" .. math.random(0, users - 1))
end
LUA
WRK_ARGS+=(-s "$WORK/single.lua")

rows=$WORK/rows.txt
: >"$rows"
for ((round = 1; round <= ROUNDS; round++)); do
  order=(1 2)
  ((round % 2)) || order=(2 1)
  for count in "${order[@]}"; do
    start_balancer "$count"
    say "round $round: $count replica(s) behind nginx"
    measure "http://$NGINX_ADDRESS/risk/score/user-1" "${PIDS[@]}" $(nginx_workers)
    printf '%s %s %s %s %s\n' "$count" "$round" "$RPS" "$P50_MS" "$P99_MS" | tee -a "$rows"
    stop_nginx
  done
done

printf '\n== replicas behind nginx: %s users, %s s per run, %s rounds, median round, %s CPUs\n' \
  "$USERS" "$SECONDS_EACH" "$ROUNDS" "$(nproc)"
printf '%-9s %-10s %-8s %-8s\n' replicas queries/s p50-ms p99-ms
for count in 1 2; do
  median_row "$rows" "$count" 3 | awk '{ printf "%-9s %-10s %-8s %-8s\n", $1, $3, $4, $5 }'
done
printf 'two against one: %s\n' "$(awk -v a="$(median_row "$rows" 2 3 | cut -d' ' -f3)" \
  -v b="$(median_row "$rows" 1 3 | cut -d' ' -f3)" 'BEGIN { printf "%.2f", a / b }')"
