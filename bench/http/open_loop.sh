# Open-loop queries for scripts/bench.sh: requests at a fixed rate, each
# timed from when it was due, over random known users on kept-alive
# connections.
#
# A closed-loop generator (wrk) sends a connection's next request only once
# the last is answered, so when riskd stalls it stops asking and the stall
# shows as one slow request instead of the many that callers would have sent
# meanwhile (coordinated omission). Here request k is due at k/rate after
# the start whatever came back; it leaves on a free connection, or waits in
# the generator for one, and open_loop_figures.py times it from when it was
# due, so that neither a full set of connections nor a generator that fell
# behind on a busy CPU can hide the wait; it also prints that lag.
# shellcheck shell=bash

VEGETA_VERSION=v12.13.0
VEGETA_HOME=${XDG_CACHE_HOME:-$HOME/.cache}/riskd/go
VEGETA=$VEGETA_HOME/bin/vegeta
# An answer later than this counts as none (the figure "answered, 2xx").
OPEN_LOOP_TIMEOUT=5s
OPEN_LOOP_PID=

# Installs vegeta from the Go module proxy into VEGETA_HOME, once per version.
ensure_vegeta() {
  [[ -x $VEGETA && $(cat "$VEGETA.version" 2>/dev/null) == "$VEGETA_VERSION" ]] && return 0
  local go
  go=$(command -v go || echo /usr/local/go/bin/go)
  [[ -x $go ]] || { echo "the open-loop queries need vegeta, and installing it the Go toolchain (go)" >&2; return 1; }
  say "installing vegeta $VEGETA_VERSION into $VEGETA_HOME/bin"
  GOBIN=$VEGETA_HOME/bin GOPATH=$VEGETA_HOME/path GOFLAGS=-modcacherw \
    "$go" install "github.com/tsenart/vegeta/v12@$VEGETA_VERSION" >&2
  echo "$VEGETA_VERSION" >"$VEGETA.version"
}

# vegeta's targets: `count` GETs of random users u0 .. u<users-1>, one JSON
# object a line; vegeta goes round them.
write_vegeta_targets() {  # file users count [address]
  awk -v users="$2" -v count="$3" -v address="${4:-127.0.0.1:8080}" 'BEGIN {
    srand(7)
    for (i = 0; i < count; i++)
      printf "{\"method\":\"GET\",\"url\":\"http://%s/risk/score/u%d\"}\n", address, int(rand() * users)
  }' >"$1"
}

# Which generator sends the open-loop queries: `native` (default), our
# open_loop_load (bench/http/open_loop_load.cpp: one epoll thread, a few us of
# CPU per request), or `vegeta`, which costs about ten times as much CPU
# per request and, on 2 CPUs shared with riskd and the broker, falls behind
# its own schedule during a catch-up. Both keep at most
# RISKD_BENCH_OPEN_LOOP_CONNECTIONS kept-alive connections (default 256):
# uncapped, vegeta opened a connection per worker it added when behind, up
# to 15,000 of them, and spent its CPU on those instead of reading answers.
OPEN_LOOP_GENERATOR=${RISKD_BENCH_OPEN_LOOP_GENERATOR:-native}
OPEN_LOOP_CONNECTIONS=${RISKD_BENCH_OPEN_LOOP_CONNECTIONS:-256}

# An attack at `rate` requests/s for `seconds` in the background over random
# users below `users`; its results go to `output`. Sets OPEN_LOOP_PID (the
# generator's, either one); ours is $BUILD/bench/http/open_loop_load, built
# by the caller. RISKD_BENCH_VEGETA_NICE (e.g. -10, as root) runs
# the generator at that niceness.
start_open_loop() {  # rate seconds targets output users
  local nice=(${RISKD_BENCH_VEGETA_NICE:+nice -n "$RISKD_BENCH_VEGETA_NICE"})
  if [[ $OPEN_LOOP_GENERATOR == vegeta ]]; then
    "${nice[@]}" "$VEGETA" attack -format=json -targets="$3" -rate="$1/1s" -duration="$2s" \
      -workers="$OPEN_LOOP_CONNECTIONS" -max-workers="$OPEN_LOOP_CONNECTIONS" \
      -connections="$OPEN_LOOP_CONNECTIONS" -max-connections="$OPEN_LOOP_CONNECTIONS" \
      -timeout="$OPEN_LOOP_TIMEOUT" -max-body=0 -keepalive=true -output="$4" 2>"$4.stderr" &
  else
    "${nice[@]}" "$BUILD/bench/http/open_loop_load" 127.0.0.1 8080 "$5" "$1" "$2" "$OPEN_LOOP_CONNECTIONS" \
      "${OPEN_LOOP_TIMEOUT%s}000" >"$4" 2>"$4.stderr" &
  fi
  OPEN_LOOP_PID=$!
}

# Waits for the attack, then sets from `output`: OL_REQUESTS OL_RATE
# OL_P50 OL_P99 OL_P999 (from each request's due time) OL_OK (share of 2xx)
# OL_LAG (the generator's p99 lag, ms) OL_P99_SENT OL_P999_SENT (from each
# request's start); with `from` and `to`, of the requests due between those
# seconds after the first.
read_open_loop() {  # rate output [from to]
  wait "$OPEN_LOOP_PID" || { echo "the open-loop generator failed:" >&2; cat "$2.stderr" >&2; exit 1; }
  OPEN_LOOP_PID=
  local csv=(cat "$2")
  [[ $OPEN_LOOP_GENERATOR != vegeta ]] || csv=("$VEGETA" encode --to csv "$2")
  read -r OL_REQUESTS OL_RATE OL_P50 OL_P99 OL_P999 OL_OK OL_LAG OL_P99_SENT OL_P999_SENT < <(
    "${csv[@]}" | python3 "$ROOT/bench/http/open_loop_figures.py" "$1" ${3:+"$3" "$4"})
  [[ -n $OL_P999_SENT ]] || { echo "no figures from the generator's results $2" >&2; exit 1; }
  OL_FIGURES="$OL_REQUESTS $OL_RATE $OL_P50 $OL_P99 $OL_P999 $OL_OK $OL_LAG $OL_P99_SENT $OL_P999_SENT"
}
