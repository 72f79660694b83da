#!/usr/bin/env bash
# ./dev bench tls [USERS] [SECONDS]   (bench/http/tls.sh)
#
# riskd's HTTPS listener against nginx serving riskd's answer as a file over
# HTTPS with the same certificate, key, TLS version and cipher, side by
# side in rounds, on a table of USERS users (default 100000), SECONDS s
# per figure (default 10):
#   keep-alive   wrk (-t2 -c32) over kept-alive HTTPS connections: requests/s
#                of each (target: riskd >= 1.0 of nginx), and riskd's CPU per
#                request over HTTPS against a second riskd over plain HTTP on
#                a copy of the store, measured the same way in the same round
#   handshakes   a new connection per request (tls_load: fixed concurrency,
#                a full TLS 1.3 handshake each, no resumption, ECDSA P-256
#                certificate): handshakes/s of each (target: riskd >= 0.9 of
#                nginx) and the servers' CPU per handshake
#   idle         10,000 connections, each with its handshake done and one
#                request answered, then silent: the growth of each server's
#                resident memory per connection
# The certificates are made here (openssl, ECDSA P-256: a throwaway CA and
# a server certificate for 127.0.0.1), nothing of the tests' CA.
#   BUILD_DIR=build/bench to share an optimised build (the default)
#   RISKD_BENCH_ROUNDS=N rounds (default 3), the order of riskd and nginx
#     turned round each round
#   RISKD_BENCH_TLS_CONNECTIONS=N connections under way in the handshake
#     figure (default 8)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"
# shellcheck source=serve.sh
source "$ROOT/bench/http/serve.sh"

USERS=${1:-100000}
SECONDS_EACH=${2:-10}
[[ $USERS =~ ^[0-9]+$ && $USERS -gt 0 && $SECONDS_EACH =~ ^[0-9]+$ && $SECONDS_EACH -gt 0 ]] ||
  { echo "usage: ./dev bench tls [USERS] [SECONDS]" >&2; exit 2; }
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
ROUNDS=${RISKD_BENCH_ROUNDS:-3}
CONNECTIONS=${RISKD_BENCH_TLS_CONNECTIONS:-8}
IDLE_CONNECTIONS=10000
WRK_ARGS=(-t2 -c32 --latency)
USER_ID=user-$((USERS / 2))
PLAIN_PORT=8080  # riskd over plain HTTP
RISKD_PORT=8443  # riskd over HTTPS
NGINX_PORT=8444  # nginx over HTTPS
TOOL=$BUILD_DIR/bench/http/tls_load
# nginx's TLS: the certificate and key riskd serves, TLS 1.2 and 1.3 as
# riskd allows, the same ECDHE suites for 1.2 in the server's order,
# OpenSSL's TLS 1.3 suites, groups and session tickets (both servers'
# defaults); session caches as each has them by default (the clients here
# resume nothing).
NGINX_SSL=(
  "ssl_protocols TLSv1.2 TLSv1.3;"
  "ssl_ciphers ECDHE+AESGCM:ECDHE+CHACHA20;"
  "ssl_prefer_server_ciphers on;"
)

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

NGINX_PID=
NEGOTIATED=()
WORK=
PLAIN_PID=
TLS_PID=
IDLE_PID=
cleanup() {
  local pid
  [[ -n $IDLE_PID ]] && kill "$IDLE_PID" 2>/dev/null
  for pid in "$PLAIN_PID" "$TLS_PID" "$NGINX_PID"; do
    [[ -n $pid ]] && stop_process "$pid"
  done
  [[ -n $WORK ]] && rm -rf "$WORK"
}
trap cleanup EXIT

build_http_bench riskd tls_load
for port in "$PLAIN_PORT" "$RISKD_PORT" "$NGINX_PORT"; do
  port_open "$port" && { echo "port $port is taken by another process" >&2; exit 1; }
done
# riskd's consumer reads the client certificate at start.
[[ -f /certs/client.key ]] || "$KAFKA_DIR/certs.sh"

WORK=$(mktemp -d "$BUILD_DIR/tls-bench.XXXXXX")
CERTS=$WORK/certs
CA=$CERTS/ca.pem

# A throwaway CA and a server certificate for 127.0.0.1, both ECDSA P-256.
make_certificates() {
  mkdir -p "$CERTS"
  openssl req -x509 -new -sha256 -days 2 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=riskd bench CA" -keyout "$CERTS/ca.key" -out "$CA" 2>/dev/null
  openssl req -new -sha256 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=127.0.0.1" -keyout "$CERTS/server.key" -out "$CERTS/server.csr" 2>/dev/null
  openssl x509 -req -sha256 -days 2 -in "$CERTS/server.csr" -CA "$CA" -CAkey "$CERTS/ca.key" \
    -CAcreateserial -out "$CERTS/server.pem" 2>/dev/null \
    -extfile <(printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" \
      "extendedKeyUsage=serverAuth")
  # nginx's master reads them as root, its workers need nothing of them.
}

# What a handshake with `port` settled: version, suite, key exchange,
# signature, as openssl s_client reports them.
negotiated() {  # port [s_client options...]
  local port=$1
  shift
  openssl s_client -connect "127.0.0.1:$port" -CAfile "$CA" -verify_return_error -brief "$@" \
    </dev/null 2>&1 | awk -F': ' '
      /^Protocol version/ { v = $2 } /^Ciphersuite/ { c = $2 }
      /^(Server|Peer) Temp Key/ { k = $2 } /^Signature type/ { s = $2 }
      END { printf "%s %s %s %s\n", v, c, k, s }'
}

start_servers() {
  write_riskd_config "$WORK/plain" warn "" "127.0.0.1:$PLAIN_PORT"
  fill_users "$WORK/plain/data/local.db" "$USERS"
  write_riskd_config "$WORK/tls" warn "" "127.0.0.1:$RISKD_PORT"
  cp "$WORK/plain/data/local.db" "$WORK/tls/data/local.db"
  cat >>"$WORK/tls/config/config.yaml" <<CONFIG
http_tls_cert_file: $CERTS/server.pem
http_tls_key_file: $CERTS/server.key
CONFIG
  say "starting riskd over plain HTTP on $PLAIN_PORT and over HTTPS on $RISKD_PORT"
  start_riskd "$WORK/plain" "$BUILD_DIR/riskd"
  PLAIN_PID=$RISKD_PID
  start_riskd "$WORK/tls" "$BUILD_DIR/riskd"
  TLS_PID=$RISKD_PID
  wait_riskd_http "$PLAIN_PID" "127.0.0.1:$PLAIN_PORT"
  local i
  for ((i = 0; ; i++)); do
    curl -s -o /dev/null --cacert "$CA" "https://127.0.0.1:$RISKD_PORT/risk/score/-" && break
    process_alive "$TLS_PID" || { echo "riskd over HTTPS ended at start:" >&2; tail -5 "$WORK/tls/events.log" >&2; exit 1; }
    ((i < 100)) || { echo "riskd does not answer over HTTPS on $RISKD_PORT" >&2; exit 1; }
    sleep 0.2
  done

  copy_answer_for_nginx "$WORK/nginx" "https://127.0.0.1:$RISKD_PORT" "$USER_ID" --cacert "$CA"
  start_nginx "$WORK/nginx" "127.0.0.1:$NGINX_PORT ssl" \
    "ssl_certificate $CERTS/server.pem;" "ssl_certificate_key $CERTS/server.key;" "${NGINX_SSL[@]}"
  cmp -s "$WORK/nginx/root/score" <(curl -sf --cacert "$CA" "https://127.0.0.1:$NGINX_PORT/score") ||
    { echo "nginx does not serve the same body" >&2; exit 1; }
  cmp -s "$WORK/nginx/root/score" <(curl -sf "http://127.0.0.1:$PLAIN_PORT/risk/score/$USER_ID") ||
    { echo "riskd over plain HTTP does not answer the same body" >&2; exit 1; }
}

# Both servers must settle the same TLS 1.3 handshake: the one wrk and
# tls_load make (OpenSSL's defaults). What each settles with TLS 1.2 is
# shown beside it.
check_same_tls() {
  local riskd nginx
  riskd=$(negotiated "$RISKD_PORT" -tls1_3)
  nginx=$(negotiated "$NGINX_PORT" -tls1_3)
  [[ $riskd == "$nginx" && $riskd == TLSv1.3* ]] ||
    { echo "riskd and nginx settle different handshakes: '$riskd' against '$nginx'" >&2; exit 1; }
  NEGOTIATED=("$riskd" "$(negotiated "$RISKD_PORT" -tls1_2)" "$(negotiated "$NGINX_PORT" -tls1_2)")
}

# tls_load's handshakes, a GET of `path` each, against `port` for
# SECONDS_EACH s, after a second's warm-up. Sets HS_RATE and HS_CPU_US (the
# server processes' CPU per handshake).
handshakes() {  # port path server_pid...
  local port=$1 path=$2 before after out count
  shift 2
  out=$("$TOOL" handshakes 127.0.0.1 "$port" "$path" "$CA" 1 "$CONNECTIONS") ||
    { echo "handshakes against port $port failed: $out" >&2; exit 1; }
  before=$(cpu_ticks "$@")
  out=$("$TOOL" handshakes 127.0.0.1 "$port" "$path" "$CA" "$SECONDS_EACH" "$CONNECTIONS") ||
    { echo "handshakes against port $port failed: $out" >&2; exit 1; }
  after=$(cpu_ticks "$@")
  read -r HS_RATE count _ <<<"$out"
  HS_CPU_US=$(per_unit_us "$((after - before))" "$count")
}

# The resident memory (kB) of processes.
rss_kb() {  # pid...
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")))
  done
  echo "$total"
}

# IDLE_CONNECTIONS silent connections to `port`, each after one GET of
# `path`: each server's resident memory growth per connection while they
# are open, in bytes (IDLE_BYTES), and what is left of it 5 s after they
# went (IDLE_LEFT_BYTES).
idle_memory() {  # port path server_pid...
  local port=$1 path=$2 before held line
  shift 2
  before=$(rss_kb "$@")
  coproc IDLE { exec "$TOOL" idle 127.0.0.1 "$port" "$path" "$CA" "$IDLE_CONNECTIONS"; }
  read -r -t 300 line <&"${IDLE[0]}" || true
  [[ $line == "held $IDLE_CONNECTIONS" ]] ||
    { echo "could not open $IDLE_CONNECTIONS connections to port $port" >&2; exit 1; }
  sleep 2
  held=$(rss_kb "$@")
  exec {IDLE[1]}>&-
  wait "$IDLE_PID" || true
  IDLE_PID=
  sleep 5
  IDLE_BYTES=$(((held - before) * 1024 / IDLE_CONNECTIONS))
  IDLE_LEFT_BYTES=$((($(rss_kb "$@") - before) * 1024 / IDLE_CONNECTIONS))
  IDLE_HELD_MB=$((held / 1024))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# The median of column `col` over the rounds.
column_median() {  # rows col
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

make_certificates
start_servers
check_same_tls
say "both settle ${NEGOTIATED[0]}"

ROWS=$WORK/rows.txt
: >"$ROWS"
for ((round = 1; round <= ROUNDS; round++)); do
  # riskd first in odd rounds, nginx first in even ones.
  order=(riskd nginx)
  ((round % 2)) || order=(nginx riskd)
  for server in "${order[@]}"; do
    say "round $round/$ROUNDS: $server, keep-alive and handshakes"
    if [[ $server == riskd ]]; then
      measure "https://127.0.0.1:$RISKD_PORT/risk/score/$USER_ID" "$TLS_PID"
      R_RPS=$RPS R_P99=$P99_MS R_CPU=$CPU_US
      handshakes "$RISKD_PORT" "/risk/score/$USER_ID" "$TLS_PID"
      R_HS=$HS_RATE R_HS_CPU=$HS_CPU_US
      measure "http://127.0.0.1:$PLAIN_PORT/risk/score/$USER_ID" "$PLAIN_PID"
      P_RPS=$RPS P_CPU=$CPU_US
    else
      # shellcheck disable=SC2046  # the workers, one word each
      measure "https://127.0.0.1:$NGINX_PORT/score" $(nginx_workers)
      N_RPS=$RPS N_P99=$P99_MS N_CPU=$CPU_US
      # shellcheck disable=SC2046
      handshakes "$NGINX_PORT" /score $(nginx_workers)
      N_HS=$HS_RATE N_HS_CPU=$HS_CPU_US
    fi
  done
  # round rps-ratio riskd-rps nginx-rps riskd-p99 nginx-p99 riskd-cpu nginx-cpu
  # plain-rps plain-cpu https/plain-cpu hs-ratio riskd-hs nginx-hs riskd-hs-cpu nginx-hs-cpu
  echo "$round $(ratio "$R_RPS" "$N_RPS") $R_RPS $N_RPS $R_P99 $N_P99 $R_CPU $N_CPU $P_RPS $P_CPU" \
    "$(ratio "$R_CPU" "$P_CPU") $(ratio "$R_HS" "$N_HS") $R_HS $N_HS $R_HS_CPU $N_HS_CPU" | tee -a "$ROWS" >&2
done

say "idle connections: $IDLE_CONNECTIONS to riskd, then to nginx"
idle_memory "$RISKD_PORT" "/risk/score/$USER_ID" "$TLS_PID"
R_IDLE=$IDLE_BYTES R_IDLE_LEFT=$IDLE_LEFT_BYTES R_IDLE_MB=$IDLE_HELD_MB
# shellcheck disable=SC2046
idle_memory "$NGINX_PORT" /score $(nginx_workers)
N_IDLE=$IDLE_BYTES N_IDLE_LEFT=$IDLE_LEFT_BYTES N_IDLE_MB=$IDLE_HELD_MB

m() { column_median "$ROWS" "$1"; }
printf '\n== HTTPS: riskd against nginx, %s users, %s CPUs, %s s each, median of %s rounds, %s\n' \
  "$USERS" "$(nproc)" "$SECONDS_EACH" "$ROUNDS" "$(date -u +%Y-%m-%d)"
printf 'handshake settled by both: %s (wrk and tls_load); with TLS 1.2: riskd %s, nginx %s\n' \
  "${NEGOTIATED[@]}"
printf 'nginx %s:' "$(nginx -v 2>&1 | sed 's|.*/||')"
printf ' %s' "${NGINX_SSL[@]}"
printf '\n%-40s %12s %12s %8s\n' "" riskd nginx ratio
printf '%-40s %12.0f %12.0f %8.2f   %s\n' "keep-alive requests/s (wrk ${WRK_ARGS[*]})" "$(m 3)" "$(m 4)" "$(m 2)" "target >= 1.0"
printf '%-40s %12.3f %12.3f\n' "keep-alive p99 ms" "$(m 5)" "$(m 6)"
printf '%-40s %12.1f %12.1f %8.2f\n' "CPU us per keep-alive request" "$(m 7)" "$(m 8)" "$(ratio "$(m 7)" "$(m 8)")"
printf '%-40s %12.0f %12.0f %8.2f   %s\n' "new TLS 1.3 connections/s ($CONNECTIONS at once)" "$(m 13)" "$(m 14)" "$(m 12)" "target >= 0.9"
printf '%-40s %12.1f %12.1f %8.2f\n' "CPU us per new connection" "$(m 15)" "$(m 16)" "$(ratio "$(m 15)" "$(m 16)")"
printf '%-40s %12s %12s %8s\n' "RSS bytes per idle connection" "$R_IDLE" "$N_IDLE" "$(ratio "$R_IDLE" "$N_IDLE")"
printf '%-40s %12s %12s\n' "RSS MiB with $IDLE_CONNECTIONS idle" "$R_IDLE_MB" "$N_IDLE_MB"
printf '%-40s %12s %12s\n' "RSS bytes per connection left after" "$R_IDLE_LEFT" "$N_IDLE_LEFT"
printf '\n%-40s %12s %12s %8s\n' "riskd over HTTPS against plain HTTP" https plain ratio
printf '%-40s %12.0f %12.0f %8.2f\n' "keep-alive requests/s" "$(m 3)" "$(m 9)" "$(ratio "$(m 3)" "$(m 9)")"
printf '%-40s %12.1f %12.1f %8.2f\n' "CPU us per request" "$(m 7)" "$(m 10)" "$(m 11)"
printf '\nrounds (round, rps ratio, rps riskd nginx, p99 riskd nginx, cpu riskd nginx, plain rps cpu, https/plain cpu, handshake ratio, handshakes/s riskd nginx, cpu per handshake riskd nginx):\n'
sed 's/^/  /' "$ROWS"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
