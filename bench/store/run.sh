#!/usr/bin/env bash
# Builds the store benchmark (optimised) and runs it once in a scratch
# directory on the same disk as the build, printing figures and ratios.
#   bench/store/run.sh            BUILD_DIR=build/bench to share a build
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRISKD_TESTS=OFF -DRISKD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target store_bench >/dev/null
work=$(mktemp -d "$BUILD_DIR/store-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$BUILD_DIR/bench/store/store_bench" "$work"
cmake --build "$BUILD_DIR" --target commit_lock_bench >/dev/null
"$BUILD_DIR/bench/store/commit_lock_bench" "$work"
