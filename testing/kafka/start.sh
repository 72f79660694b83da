#!/usr/bin/env bash
# Starts the single-node test broker in the background and returns once it
# answers on every listener and the topic exists.
#   start.sh           keeps the data of an earlier run (topics, offsets)
#   start.sh --fresh   starts from empty storage
# A broker of ours that still runs is stopped first.
set -euo pipefail
source "$(dirname "$0")/common.sh"

fresh=false
[[ ${1:-} == --fresh ]] && fresh=true

"$KAFKA_DIR/setup.sh"
"$KAFKA_DIR/certs.sh"
"$KAFKA_DIR/stop.sh"

$fresh && rm -rf "$STATE/data" "$STATE/logs"
mkdir -p "$STATE/data" "$STATE/logs"

sed -e "s|@HOST@|$BROKER_HOST|g" -e "s|@SSL_PORT@|$SSL_PORT|g" \
  -e "s|@PLAINTEXT_PORT@|$PLAINTEXT_PORT|g" -e "s|@CONTROLLER_PORT@|$CONTROLLER_PORT|g" \
  -e "s|@CERT_DIR@|$CERT_DIR|g" -e "s|@STATE@|$STATE|g" -e "s|@PARTITIONS@|$TOPIC_PARTITIONS|g" \
  "$KAFKA_DIR/server.properties.in" >"$STATE/server.properties"

for port in "$SSL_PORT" "$PLAINTEXT_PORT" "$CONTROLLER_PORT"; do
  if port_open "$port"; then
    echo "port $port is taken by another process; the test broker cannot start" >&2
    exit 1
  fi
done

if [[ ! -f $STATE/data/meta.properties ]]; then
  # Any fixed id will do for a cluster of one that lives in a temporary dir.
  kafka_tool kafka.tools.StorageTool format -t cmlza2QtdGVzdC1jbHVzdA \
    -c "$STATE/server.properties" --ignore-formatted >/dev/null
fi

# Its own session, and no descriptor shared with the caller: CTest waits for
# the output of the fixture that starts it to close.
setsid java -Xms256m -Xmx512m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
  -Djava.awt.headless=true \
  -Dlog4j.configuration="file:$KAFKA_DIR/log4j.properties" \
  -Dkafka.logs.dir="$STATE/logs" -Driskd.log.file=server.log \
  -cp "$KAFKA_LIB/*" kafka.Kafka "$STATE/server.properties" \
  </dev/null >"$STATE/logs/stdout.log" 2>&1 &
pid=$!
echo "$pid" >"$PID_FILE"

# Until the child has become java its command line is the shell's, so the
# check by command line (running_broker_pid) would miss it: ask about the pid.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

fail() {
  echo "test broker: $1; last lines of $STATE/logs:" >&2
  tail -n 30 "$STATE/logs/stdout.log" "$STATE/logs/server.log" >&2 2>/dev/null || true
  if alive; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  rm -f "$PID_FILE"
  exit 1
}

deadline=$((SECONDS + 120))
until port_open "$PLAINTEXT_PORT" && port_open "$SSL_PORT"; do
  alive || fail "the broker process ended"
  ((SECONDS < deadline)) || fail "no listener after 120 s"
  sleep 0.5
done

# The listeners open before the broker has caught up with its metadata; the
# tool's first tries may be refused.
until kafka_tool org.apache.kafka.tools.TopicCommand --bootstrap-server "$BROKER_HOST:$PLAINTEXT_PORT" \
  --create --if-not-exists --topic "$TOPIC" --partitions "$TOPIC_PARTITIONS" \
  --replication-factor 1 >/dev/null 2>>"$STATE/logs/tools.log"; do
  alive || fail "the broker process ended"
  ((SECONDS < deadline)) || fail "could not create $TOPIC"
  sleep 1
done
echo "test broker up: PLAINTEXT $BROKER_HOST:$PLAINTEXT_PORT, SSL $BROKER_HOST:$SSL_PORT, pid $pid" >&2
