#!/usr/bin/env bash
# The broker's own view of a consumer group, with its own tool: the members
# (describe_group.sh GROUP --members) or the committed offsets and lag
# (describe_group.sh GROUP --offsets), as an operator would ask.
set -euo pipefail
source "$(dirname "$0")/common.sh"
group=$1
shift
kafka_tool org.apache.kafka.tools.consumer.group.ConsumerGroupCommand \
  --bootstrap-server "$BROKER_HOST:$PLAINTEXT_PORT" --describe --group "$group" "$@"
