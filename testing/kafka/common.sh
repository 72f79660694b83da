# Shared by the test broker's scripts: where things live, and the facts the
# C++ tests use (ports, pass phrase), read from the one header that states
# them so the two never drift apart.
# shellcheck shell=bash

KAFKA_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$KAFKA_DIR/../.." && pwd)
BROKER_HEADER=$ROOT/tests/support/test_broker.h

source "$ROOT/testing/test_ca.sh"   # CACHE, CERT_DIR (made by certs.sh)
KAFKA_LIB=$CACHE/kafka-lib          # the broker's jars (setup.sh)
INSTALL_DIR=${RISKD_CERTS_DIR:-/certs}  # where riskd reads the client files
STATE=${RISKD_KAFKA_STATE:-/tmp/riskd-kafka}  # data, logs, pid of a running broker
PID_FILE=$STATE/kafka.pid

source "$ROOT/testing/header_value.sh"
header_value() { header_value_in "$BROKER_HEADER" "$1"; }

BROKER_HOST=$(header_value kBrokerHost)
SSL_PORT=$(header_value kBrokerSslPort)
PLAINTEXT_PORT=$(header_value kBrokerPlaintextPort)
CONTROLLER_PORT=$(header_value kBrokerControllerPort)
CLIENT_KEY_PASSPHRASE=$(header_value kClientKeyPassphrase)
TOPIC=$(header_value kTopic)
TOPIC_PARTITIONS=4

# The pid of our running broker, or nothing. A pid file left by a broker
# that died may name an unrelated process by now: only a java running our
# server.properties counts.
running_broker_pid() {
  [[ -f $PID_FILE ]] || return 0
  local pid
  pid=$(<"$PID_FILE")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  # 2>/dev/null first: the shell reports a failed < (the process is gone)
  # on the standard error in place when it fails.
  if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "kafka.Kafka $STATE/server.properties"; then
    printf '%s' "$pid"
  fi
}

port_open() {  # port
  (exec 3<>"/dev/tcp/$BROKER_HOST/$1") 2>/dev/null
}

# A short-lived JVM for the broker's command-line tools.
kafka_tool() {  # class args...
  local class=$1
  shift
  java -Xms32m -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
    -Dlog4j.configuration="file:$KAFKA_DIR/log4j.properties" \
    -Dkafka.logs.dir="$STATE/logs" -Driskd.log.file=tools.log \
    -cp "$KAFKA_LIB/*" "$class" "$@"
}
