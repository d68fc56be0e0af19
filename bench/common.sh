# Shared by the benchmark scripts (sourced after BUILD is set): the build check and the helpers.
PY=/usr/bin/python3

# Timings of a Debug build say nothing about the program users run.
require_release_build() {
  TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
  if [ "$TYPE" != Release ] && [ -z "${BENCH_ANY_BUILD:-}" ]; then
    echo "$BUILD is a '${TYPE:-unknown}' build; configure it with -DCMAKE_BUILD_TYPE=Release" >&2
    echo "(or set BENCH_ANY_BUILD=1 to measure it anyway)" >&2
    exit 2
  fi
}

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
