# Shared by bench/http/run.sh (plain HTTP) and bench/http/tls.sh (HTTPS):
# the optimised build, a store of generated users, nginx serving riskd's
# answer as a file, and one wrk run with the servers' CPU per request.
# Source testing/kafka/common.sh and bench/ingest/riskd_run.sh first; the
# caller sets BUILD_DIR, WORK, WRK_ARGS and SECONDS_EACH and defines say.
# shellcheck shell=bash

# Builds `targets` optimised in BUILD_DIR (benchmark tools included).
build_http_bench() {  # target...
  say "building $* (optimised) in $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRISKD_TESTS=OFF \
    -DRISKD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" --target "$@" >/dev/null
}

# A users table of `users` rows user-0 .. user-<users-1> in `db`.
fill_users() {  # db users
  say "filling users with $2 rows"
  sqlite3 "$1" <<SQL
CREATE TABLE users (user_id TEXT NOT NULL, first_added DATETIME NOT NULL,
                    last_update DATETIME NOT NULL, risk_level INT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $2)
INSERT INTO users SELECT 'user-' || i, '2020-03-01T12:00:00.000Z', '2021-06-30T08:15:00.5Z', i % 10
  FROM n;
SQL
}

# riskd's answer for `user_id` as nginx's file `dir`/root/score, checked to
# be the stored row. `url_base`: where riskd answers ("http://127.0.0.1:8080").
copy_answer_for_nginx() {  # dir url_base user_id [curl options...]
  local dir=$1 url_base=$2 user_id=$3
  shift 3
  mkdir -p "$dir/root" "$dir/logs"
  # nginx's workers run as an unprivileged user: let them read the file.
  chmod go+rx "$WORK" "$dir" "$dir/root"
  curl -sf "$@" -o "$dir/root/score" "$url_base/risk/score/$user_id"
  chmod go+r "$dir/root/score"
  if ! grep -q "\"user_id\":\"$user_id\"" "$dir/root/score" ||
    grep -q '"risk_level":-1' "$dir/root/score"; then
    echo "riskd does not answer the stored row of $user_id:" >&2
    cat "$dir/root/score" >&2
    exit 1
  fi
}

# nginx in the foreground (NGINX_PID) serving `dir`/root with riskd's
# Content-Type, keep-alive without a request limit and with riskd's idle
# limit, room for 20,000 connections, no access log.
# `listen`: the listen directive's arguments ("127.0.0.1:8081", or with
# " ssl"); further arguments are lines of its server block. Returns once
# the port accepts connections.
start_nginx() {  # dir listen [server-line...]
  local dir=$1 listen=$2 port i
  shift 2
  port=${listen%% *}
  port=${port##*:}
  {
    cat <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 20000; }
worker_rlimit_nofile 20000;
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;  # as long as riskd lets a connection be silent
  server {
    listen $listen;
    root $dir/root;
    location / { default_type "application/json; charset=UTF-8"; }
CONF
    local line
    for line in "$@"; do printf '    %s\n' "$line"; done
    printf '  }\n}\n'
  } >"$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/logs/error.log" &
  NGINX_PID=$!
  for ((i = 0; ; i++)); do
    port_open "$port" && break
    ((i < 50)) || { echo "nginx does not start:" >&2; cat "$dir/logs/error.log" >&2; exit 1; }
    sleep 0.1
  done
}

# nginx's workers, one pid a line.
nginx_workers() {
  pgrep -P "$NGINX_PID"
}

# One wrk run against `url`, after a short warm-up. Sets RPS, P50_MS,
# P99_MS, and CPU_US: the CPU the server processes spent per request.
measure() {  # url server_pid...
  local url=$1 out=$WORK/wrk.txt before after requests
  shift
  local to_ms='function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }'
  wrk "${WRK_ARGS[@]}" -d1s "$url" >/dev/null
  before=$(cpu_ticks "$@")
  wrk "${WRK_ARGS[@]}" -d"${SECONDS_EACH}s" "$url" >"$out"
  after=$(cpu_ticks "$@")
  if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
    echo "wrk saw failures against $url:" >&2
    cat "$out" >&2
    exit 1
  fi
  requests=$(awk '/requests in/ { print $1 }' "$out")
  RPS=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$out")
  P50_MS=$(awk "$to_ms"' $1 == "50%" { printf "%.3f", ms($2) }' "$out")
  P99_MS=$(awk "$to_ms"' $1 == "99%" { printf "%.3f", ms($2) }' "$out")
  CPU_US=$(per_unit_us "$((after - before))" "$requests")
}

# Microseconds of CPU per unit from clock ticks.
per_unit_us() {  # ticks units
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }'
}

# The row of `rows` (one round a line, its key first) whose column `col` is
# the median among those with `key`.
median_row() {  # rows key col
  local count
  count=$(awk -v k="$2" '$1 == k' "$1" | wc -l)
  awk -v k="$2" '$1 == k' "$1" | sort -k"$3,$3"n | sed -n "$(((count + 1) / 2))p"
}
