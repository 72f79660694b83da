#!/usr/bin/env bash
# Builds the store benchmark (optimised) and runs it once in a scratch
# directory on the same disk as the build, printing figures and ratios.
#   bench/store/run.sh            BUILD_DIR=build/bench to share a build
set -euo pipefail
# shellcheck source=../component.sh
source "$(dirname "$0")/../component.sh"
build_bench_targets store_bench commit_lock_bench
make_scratch_dir store-bench
"$BUILD_DIR/bench/store/store_bench" "$WORK"
"$BUILD_DIR/bench/store/commit_lock_bench" "$WORK"
