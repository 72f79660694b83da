#!/usr/bin/env bash
# bench/http/batch.sh [USERS] [SECONDS]
#
# Users answered per second and riskd's CPU per user answered, asking for
# USERS stored users (default 1000000) over kept-alive connections with wrk:
# single GET /risk/score/{id} against POST /risk/scores batches of 100 ids,
# in the same run, alternating, RISKD_BENCH_ROUNDS rounds (default 3; the
# median round is shown). Then each at idle, one connection at a time, for
# the latency of one answer (p50, p99). Targets: at least 10x the users per
# CPU-second in batches; a batch's idle p99 within 2x a single GET's.
#   BUILD_DIR=build/bench to share an optimised build (the default)
#   RISKD_BENCH_ADDRESS=127.0.0.1:PORT where riskd listens (default
#     127.0.0.1:8080), to stay clear of tests that hold port 8080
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
  { echo "usage: bench/http/batch.sh [USERS] [SECONDS]" >&2; exit 2; }
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
BATCH=100
ADDRESS=${RISKD_BENCH_ADDRESS:-127.0.0.1:8080}
ROUNDS=${RISKD_BENCH_ROUNDS:-3}

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

WORK=
RISKD_PID=
cleanup() {
  [[ -n $RISKD_PID ]] && stop_process "$RISKD_PID"
  [[ -n $WORK ]] && rm -rf "$WORK"
}
trap cleanup EXIT

build_http_bench riskd
if port_open "${ADDRESS##*:}"; then
  echo "port ${ADDRESS##*:} is taken by another process; riskd needs it" >&2
  exit 1
fi
[[ -f /certs/client.key ]] || "$KAFKA_DIR/certs.sh"

WORK=$(mktemp -d "$BUILD_DIR/batch-bench.XXXXXX")
write_riskd_config "$WORK/riskd" warn "" "$ADDRESS"
fill_users "$WORK/riskd/data/local.db" "$USERS"
say "starting riskd (it indexes user_id at start)"
start_riskd "$WORK/riskd" "$BUILD_DIR/riskd"
wait_riskd_http "$RISKD_PID" "$ADDRESS"

# Requests over random stored users: each wrk thread takes its own
# sequence. The batch bodies are made once, so wrk spends its CPU on
# sending, not on building them.
cat >"$WORK/single.lua" <<LUA
local users = $USERS
function setup(thread) thread:set("seed", math.random(1, 1e9)) end
function init(args) math.randomseed(seed) end
function request()
  return wrk.format("GET", "/risk/score/user-" .. math.random(0, users - 1))
end
LUA
cat >"$WORK/batch.lua" <<LUA
local users, batch, bodies = $USERS, $BATCH, {}
function setup(thread) thread:set("seed", math.random(1, 1e9)) end
function init(args)
  math.randomseed(seed)
  for b = 1, 256 do
    local ids = {}
    for i = 1, batch do ids[i] = '"user-' .. math.random(0, users - 1) .. '"' end
    bodies[b] = wrk.format("POST", "/risk/scores", {["Content-Type"] = "application/json"},
                           '{"user_ids":[' .. table.concat(ids, ",") .. ']}')
  end
end
local next_body = 0
function request()
  next_body = next_body % #bodies + 1
  return bodies[next_body]
end
LUA

# A batch answers every id it asked for, each as the single route does.
check_batch() {
  local single batch
  single=$(curl -sf "http://$ADDRESS/risk/score/user-7")
  batch=$(curl -sf "http://$ADDRESS/risk/scores" -H 'Content-Type: application/json' \
    -d '{"user_ids":["user-7","user-7"]}')
  [[ $batch == "{\"users\":[$single,$single]}" ]] ||
    { echo "the batch does not answer as the single route: $batch" >&2; exit 1; }
}
check_batch

WRK_ARGS=(-t2 -c32 --latency)
run_wrk() {  # script seconds out [wrk options...]
  local script=$1 seconds=$2 out=$3
  shift 3
  wrk "$@" -d"${seconds}s" -s "$script" "http://$ADDRESS" >"$out"
  if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
    echo "wrk saw failures ($script):" >&2
    cat "$out" >&2
    exit 1
  fi
}
to_ms='function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }'
figures() {  # out users-per-request ticks -> "users/s cpu-us-per-user p50 p99"
  local rps requests
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$1")
  requests=$(awk '/requests in/ { print $1 }' "$1")
  printf '%.0f %s %s %s\n' "$(awk -v r="$rps" -v n="$2" 'BEGIN { print r * n }')" \
    "$(per_unit_us "$3" "$((requests * $2))")" \
    "$(awk "$to_ms"' $1 == "50%" { printf "%.3f", ms($2) }' "$1")" \
    "$(awk "$to_ms"' $1 == "99%" { printf "%.3f", ms($2) }' "$1")"
}
measure_kind() {  # script users-per-request [wrk options...] -> figures
  local script=$1 per=$2 before after
  shift 2
  run_wrk "$script" 1 "$WORK/warm.txt" "$@"
  before=$(cpu_ticks "$RISKD_PID")
  run_wrk "$script" "$SECONDS_EACH" "$WORK/wrk.txt" "$@"
  after=$(cpu_ticks "$RISKD_PID")
  figures "$WORK/wrk.txt" "$per" "$((after - before))"
}

ROWS=$WORK/rows.txt  # kind users/s cpu-us-per-user p50 p99 (one line per kind and round)
: >"$ROWS"
for ((round = 1; round <= ROUNDS; round++)); do
  say "round $round/$ROUNDS: single GETs, wrk ${WRK_ARGS[*]}"
  echo "single $(measure_kind "$WORK/single.lua" 1 "${WRK_ARGS[@]}")" >>"$ROWS"
  say "round $round/$ROUNDS: batches of $BATCH, wrk ${WRK_ARGS[*]}"
  echo "batch $(measure_kind "$WORK/batch.lua" "$BATCH" "${WRK_ARGS[@]}")" >>"$ROWS"
  say "round $round/$ROUNDS: idle, one connection"
  echo "single-idle $(measure_kind "$WORK/single.lua" 1 -t1 -c1 --latency)" >>"$ROWS"
  echo "batch-idle $(measure_kind "$WORK/batch.lua" "$BATCH" -t1 -c1 --latency)" >>"$ROWS"
done
check_batch

median() {  # kind col
  awk -v k="$1" '$1 == k' "$ROWS" | sort -k"$2,$2"n | sed -n "$(((ROUNDS + 1) / 2))p" |
    awk -v c="$2" '{ print $c }'
}
S_UPS=$(median single 2) S_CPU=$(median single 3) B_UPS=$(median batch 2) B_CPU=$(median batch 3)
SI_P50=$(median single-idle 4) SI_P99=$(median single-idle 5)
BI_P50=$(median batch-idle 4) BI_P99=$(median batch-idle 5)
printf '\n== batches of %s against single GETs: %s users, %s CPUs, %s s each, median of %s rounds, %s\n' \
  "$BATCH" "$USERS" "$(nproc)" "$SECONDS_EACH" "$ROUNDS" "$(date -u +%Y-%m-%d)"
printf '%-32s %12s %12s %8s\n' "" single batch ratio
printf '%-32s %12s %12s %8.1f   %s\n' "users answered/s (wrk -c32)" "$S_UPS" "$B_UPS" \
  "$(awk -v b="$B_UPS" -v s="$S_UPS" 'BEGIN { print b / s }')" ""
printf '%-32s %12s %12s %8.1f   %s\n' "riskd CPU us per user" "$S_CPU" "$B_CPU" \
  "$(awk -v b="$B_CPU" -v s="$S_CPU" 'BEGIN { print (b > 0 ? s / b : 0) }')" \
  "users per CPU-second, target >= 10"
printf '%-32s %12s %12s\n' "idle latency p50 ms (one conn)" "$SI_P50" "$BI_P50"
printf '%-32s %12s %12s %8.2f   %s\n' "idle latency p99 ms (one conn)" "$SI_P99" "$BI_P99" \
  "$(awk -v b="$BI_P99" -v s="$SI_P99" 'BEGIN { print (s > 0 ? b / s : 0) }')" "target <= 2"
printf '\nrounds (kind users/s cpu-us-per-user p50-ms p99-ms):\n'
sed 's/^/  /' "$ROWS"
