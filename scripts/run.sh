#!/usr/bin/env bash
# Builds the engine and starts it with the arguments given.
#   scripts/run.sh [engine arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$top/scripts/deps.sh"
zt_ensure_packages "${ZT_BUILD_PACKAGES[@]}"

build="$top/build/run"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZT_TESTS=OFF -DZT_BENCH=OFF >/dev/null
cmake --build "$build" --target ZT32
exec "$build/engine/ZT32" "$@"
