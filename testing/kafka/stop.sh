#!/usr/bin/env bash
# Stops the test broker that start.sh started, and returns once its process
# is gone. Nothing to do when none runs.
set -euo pipefail
source "$(dirname "$0")/common.sh"

pid=$(running_broker_pid)
if [[ -n $pid ]]; then
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    [[ -d /proc/$pid ]] || break
    sleep 0.1
  done
  if [[ -d /proc/$pid ]]; then
    echo "test broker did not stop within 30 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    while [[ -d /proc/$pid ]]; do sleep 0.1; done
  fi
  echo "test broker stopped" >&2
fi
# Only a pid file that names no running broker of ours (or the one just
# stopped) goes: one written meanwhile by another start.sh stays.
[[ -n $(running_broker_pid) ]] || rm -f "$PID_FILE"
