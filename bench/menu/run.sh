#!/bin/sh
# The tray menu benchmark: right click to menu shown, idle and while a 100 MiB mail is being sent.
# Builds the program in its own build folder (default build-bench, configured as Release when new)
# and runs menu_bench.py in a private X session. Extra arguments go to menu_bench.py
# (--clicks N, --mails N, --mib N).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$src/build-bench}
[ $# -gt 0 ] && shift
. "$src/bench/common.sh"
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$src" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
require_release_build
ninja -C "$BUILD" -j2 postwarden pw_catalogues >/dev/null
exec $PY "$src/bench/menu/menu_bench.py" "$BUILD" "$@"
