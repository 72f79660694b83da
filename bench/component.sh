# Sourced by the component benchmarks' run.sh: an optimised build in
# BUILD_DIR (build/bench unless set, to share it with other runs), and a
# scratch directory on the same disk as the build, removed on exit.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}

build_bench_targets() {  # target...
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DRISKD_TESTS=OFF -DRISKD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" --target "$@" >/dev/null
}

# Sets WORK to a fresh scratch directory named after `name`.
make_scratch_dir() {  # name
  WORK=$(mktemp -d "$BUILD_DIR/$1.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
}
