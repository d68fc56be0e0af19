#!/bin/sh
# Builds and runs the scan benchmark in its own build folder (default build-bench).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j2 scan_bench
"$build/bench/scan/scan_bench"
