#!/usr/bin/env bash
# Stops the test PostgreSQL server that start.sh started and returns once it
# is gone. Nothing to do when none runs.
set -euo pipefail
source "$(dirname "$0")/common.sh"

if server_running; then
  # fast: open sessions are ended rather than waited for.
  as_server_user "$PG_BIN/pg_ctl" stop -D "$DATA" -m fast -w -t 60 >/dev/null
  echo "test PostgreSQL server stopped" >&2
fi
