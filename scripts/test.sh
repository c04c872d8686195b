#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, a build with
# AddressSanitizer and UBSan, and the decoder fuzz targets for a bounded time.
#   scripts/test.sh            all three
#   scripts/test.sh --quick    the normal build only
# ZT_FUZZ_SECONDS sets how long each fuzz target runs (default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$top/scripts/deps.sh"
zt_ensure_packages "${ZT_BUILD_PACKAGES[@]}" "${ZT_TEST_PACKAGES[@]}"

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  echo "=== $(basename "$dir"): configure and build"
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $(basename "$dir"): tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

build_and_test "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ $quick -eq 1 ] && exit 0

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DZT_SANITIZE=ON -DZT_BENCH=OFF

echo "=== fuzz: configure and build"
fuzz="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZT_FUZZ=ON -DZT_TESTS=OFF -DZT_BENCH=OFF -DZT_WERROR=OFF >/dev/null
cmake --build "$fuzz" -j "$jobs"
seconds=${ZT_FUZZ_SECONDS:-60}
# The targets run side by side; each writes its own log.
pids=()
names=()
for target in "$fuzz"/tests/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "=== fuzz: $name for ${seconds}s"
  dirs=("$corpus")
  [ -d "$top/tests/fuzz/seeds/$name" ] && dirs+=("$top/tests/fuzz/seeds/$name")
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 "${dirs[@]}" > "$fuzz/$name.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    tail -n 6 "$fuzz/$name.log"
  else
    tail -n 60 "$fuzz/$name.log"
    echo "=== fuzz: $name found a fault"
    failed=1
  fi
done
[ $failed -eq 0 ] || exit 1
echo "=== all tests passed"
