#!/usr/bin/env bash
# Builds the logger benchmark (optimised) and runs it once in a scratch
# directory on the same disk as the build.
#   bench/logs/run.sh            BUILD_DIR=build/bench to share a build
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRISKD_TESTS=OFF -DRISKD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target logger_bench >/dev/null
work=$(mktemp -d "$BUILD_DIR/logger-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$BUILD_DIR/bench/logs/logger_bench" "$work"
