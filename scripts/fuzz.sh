#!/usr/bin/env bash
# ./dev fuzz [SECONDS] [TARGET...]
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan into
# build/fuzz, then runs each target (all of fuzz/corpus/* by default) for
# SECONDS (default 60), one after the other: the machine's cores are shared.
# New inputs libFuzzer finds go to build/fuzz/corpus/<target>; the seeds in
# fuzz/corpus/<target> are only read. A crash, leak or hang leaves its input
# in build/fuzz/artifacts/<target>/; copy it into fuzz/corpus/<target>/ once
# the fault is mended, so that ./dev test replays it from then on.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/fuzz

seconds=${1:-60}
shift || true
if (($#)); then
  targets=("$@")
else
  targets=()
  for dir in "$ROOT"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRISKD_SANITIZE=ON -DRISKD_FUZZ=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$BUILD" --target fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  corpus=$BUILD/corpus/$target
  artifacts=$BUILD/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  extra=()
  # The server frees a connection's objects on its own threads after the
  # input is done, so libFuzzer would suspect a leak (and scan the heap)
  # after nearly every input; the replay under ASan still checks for leaks.
  [[ $target == http_server ]] && extra+=(-detect_leaks=0)
  echo "== fuzz_$target for ${seconds}s" >&2
  # -timeout: an input that takes this long counts as a hang.
  if ! "$BUILD/fuzz/fuzz_$target" "$corpus" "$ROOT/fuzz/corpus/$target" "${extra[@]}" \
      -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" 2>"$BUILD/fuzz_$target.log"; then
    failed+=("$target")
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|.*Mismatch|DecodeMessage)' \
    "$BUILD/fuzz_$target.log" >&2 || true
  tail -n 3 "$BUILD/fuzz_$target.log" | grep -E 'Done|DONE' >&2 || true
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (logs: $BUILD/fuzz_<target>.log)" >&2
  exit 1
fi
echo "fuzzing done: ${targets[*]}, ${seconds}s each, no fault found" >&2
