#!/usr/bin/env bash
# Builds the logger benchmark (optimised) and runs it once in a scratch
# directory on the same disk as the build.
#   bench/logs/run.sh            BUILD_DIR=build/bench to share a build
set -euo pipefail
# shellcheck source=../component.sh
source "$(dirname "$0")/../component.sh"
build_bench_targets logger_bench
make_scratch_dir logger-bench
"$BUILD_DIR/bench/logs/logger_bench" "$WORK"
