#!/usr/bin/env bash
# bench/http/run.sh [USERS] [SECONDS]
#
# wrk with keep-alive against riskd's /risk/score/<existing id> on a table
# of USERS users (default 1000000), and in the same run against nginx
# serving a static file with the same body on 127.0.0.1:8081: nginx is the
# ceiling for answering HTTP on this machine. Prints requests/s of both, the
# ratio (target >= 1.0: riskd does less per request than nginx), p50/p99
# latency and the CPU each server spends per request. riskd runs without a
# broker: its consumer only retries in the background.
#   BUILD_DIR=build/bench to share an optimised build (the default)
#   RISKD_BENCH_BINARIES="before after" to measure several riskd builds side
#     by side in the same rounds (default: BUILD_DIR's riskd); each serves a
#     copy of the same store, on ports 8080, 8082, ...
#   RISKD_BENCH_ROUNDS=N rounds (default 3)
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
  { echo "usage: bench/http/run.sh [USERS] [SECONDS]" >&2; exit 2; }
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
NGINX_PORT=8081
WRK_ARGS=(-t2 -c32 --latency)
USER_ID=user-$((USERS / 2))

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

NGINX_PID=
WORK=
RISKD_PIDS=()
cleanup() {
  local pid
  for pid in "${RISKD_PIDS[@]}"; do stop_process "$pid"; done
  [[ -n $NGINX_PID ]] && stop_process "$NGINX_PID"
  [[ -n $WORK ]] && rm -rf "$WORK"
}
trap cleanup EXIT

build_http_bench riskd
if port_8080_taken; then
  echo "port 8080 is taken by another process; riskd needs it" >&2
  exit 1
fi
if port_open "$NGINX_PORT"; then
  echo "port $NGINX_PORT is taken by another process; nginx needs it" >&2
  exit 1
fi
# riskd's consumer reads the client certificate at start.
[[ -f /certs/client.key ]] || "$KAFKA_DIR/certs.sh"

WORK=$(mktemp -d "$BUILD_DIR/http-bench.XXXXXX")
write_riskd_config "$WORK/riskd" warn
fill_users "$WORK/riskd/data/local.db" "$USERS"
read -r -a BINARIES <<<"${RISKD_BENCH_BINARIES:-$BUILD_DIR/riskd}"
RISKD_PIDS=()
RISKD_PORTS=()
for ((i = 0; i < ${#BINARIES[@]}; i++)); do
  port=$((i == 0 ? 8080 : 8080 + 2 * i))
  dir=$WORK/riskd$i
  if ((i > 0)); then
    port_open "$port" && { echo "port $port is taken by another process; riskd needs it" >&2; exit 1; }
    write_riskd_config "$dir" warn "" "127.0.0.1:$port"
    cp "$WORK/riskd/data/local.db" "$dir/data/local.db"
  fi
  RISKD_PORTS+=("$port")
done
for ((i = 0; i < ${#BINARIES[@]}; i++)); do
  dir=$WORK/riskd$i
  ((i == 0)) && dir=$WORK/riskd
  say "starting riskd ${BINARIES[i]} on port ${RISKD_PORTS[i]} (it indexes user_id at start)"
  start_riskd "$dir" "${BINARIES[i]}"
  RISKD_PIDS+=("$RISKD_PID")
  wait_riskd_http "$RISKD_PID" "127.0.0.1:${RISKD_PORTS[i]}"
done

copy_answer_for_nginx "$WORK/nginx" http://127.0.0.1:8080 "$USER_ID"
start_nginx "$WORK/nginx" "127.0.0.1:$NGINX_PORT"
cmp -s "$WORK/nginx/root/score" <(curl -sf "http://127.0.0.1:$NGINX_PORT/score") ||
  { echo "nginx does not serve the same body" >&2; exit 1; }
# Every build answers the same bytes but for the Date value.
without_date() { curl -si "$1" | grep -v '^Date: '; }
for port in "${RISKD_PORTS[@]:1}"; do
  cmp -s <(without_date "http://127.0.0.1:8080/risk/score/$USER_ID") \
    <(without_date "http://127.0.0.1:$port/risk/score/$USER_ID") ||
    { echo "the riskd builds answer different bytes" >&2; exit 1; }
done

# Rounds alternate every riskd build and nginx so that all see the same
# load from whatever else runs on the machine; each build's figures are
# those of its round with the median ratio.
ROUNDS=${RISKD_BENCH_ROUNDS:-3}
NGINX_URL="http://127.0.0.1:$NGINX_PORT/score"
ROWS=$WORK/rows.txt  # build ratio rps p50 p99 cpu nginx-rps nginx-p50 nginx-p99 nginx-cpu
: >"$ROWS"
for ((round = 1; round <= ROUNDS; round++)); do
  results=()
  for ((i = 0; i < ${#BINARIES[@]}; i++)); do
    url="http://127.0.0.1:${RISKD_PORTS[i]}/risk/score/$USER_ID"
    say "round $round/$ROUNDS: wrk against riskd ${BINARIES[i]} ($url)"
    measure "$url" "${RISKD_PIDS[i]}"
    results+=("$RPS $P50_MS $P99_MS $CPU_US")
  done
  say "round $round/$ROUNDS: wrk against nginx (the same body as a file)"
  # shellcheck disable=SC2046  # the workers, one word each
  measure "$NGINX_URL" $(nginx_workers)
  for ((i = 0; i < ${#BINARIES[@]}; i++)); do
    row="${results[i]} $RPS $P50_MS $P99_MS $CPU_US"
    echo "$i $(awk -v r="${row%% *}" -v n="$RPS" 'BEGIN { printf "%.3f", r / n }') $row" >>"$ROWS"
    say "  ratio of ${BINARIES[i]}: $(tail -1 "$ROWS" | cut -d' ' -f2)"
  done
done

printf '\n== HTTP: %s users, %s CPUs, wrk %s, %s s each, median of %s rounds, %s\n' "$USERS" \
  "$(nproc)" "${WRK_ARGS[*]}" "$SECONDS_EACH" "$ROUNDS" "$(date -u +%Y-%m-%d)"
for ((i = 0; i < ${#BINARIES[@]}; i++)); do
  read -r _ RATIO RISKD_RPS RISKD_P50 RISKD_P99 RISKD_CPU NGINX_RPS NGINX_P50 NGINX_P99 NGINX_CPU \
    < <(median_row "$ROWS" "$i" 2)
  printf '\nriskd %s\n' "${BINARIES[i]}"
  printf '%-24s %12s %12s %8s\n' "" riskd nginx ratio
  printf '%-24s %12s %12s %8.2f   %s\n' "requests/s" "$RISKD_RPS" "$NGINX_RPS" "$RATIO" "target >= 1.0"
  printf '%-24s %12s %12s\n' "latency p50 ms" "$RISKD_P50" "$NGINX_P50"
  printf '%-24s %12s %12s\n' "latency p99 ms" "$RISKD_P99" "$NGINX_P99"
  printf '%-24s %12s %12s\n' "CPU us per request" "$RISKD_CPU" "$NGINX_CPU"
done
# Builds after the first against it, round by round: the load that moves
# every figure between rounds is shared within one.
median_of_rounds() {  # column build
  awk -v col="$1" -v b="$2" '$1 == 0 { base[++n0] = $col } $1 == b { printf "%.3f\n", $col / base[++n] }' \
    "$ROWS" | sort -n | sed -n "$(((ROUNDS + 1) / 2))p"
}
for ((i = 1; i < ${#BINARIES[@]}; i++)); do
  printf '\n%s against %s, median of the rounds: requests/s x%s, CPU per request x%s\n' \
    "${BINARIES[i]}" "${BINARIES[0]}" "$(median_of_rounds 3 "$i")" "$(median_of_rounds 6 "$i")"
done
printf '\nrounds (build, ratio, then rps p50 p99 cpu of riskd and of nginx):\n'
sed 's/^/  /' "$ROWS"
