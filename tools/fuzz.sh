#!/bin/sh
# Builds the libFuzzer targets (tests/fuzz) with clang in their own build folder and runs each for
# a bounded time. Fails at the first target that crashes, leaks, breaks a property, or takes
# longer than 10 s on one input (a hang); the input that did it is kept as <build>/fuzz-out/crash-*
# (or leak-*, timeout-*) to be added to the target's corpus once mended.
#   tools/fuzz.sh [SECONDS [TARGET...]]     default: 20 s for every target
# FUZZ_BUILD sets the build folder (default build-fuzz), JOBS the parallel build jobs. New inputs
# the fuzzer finds go to <build>/fuzz-out/<target>/, never into the seed corpus in the tree.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-20}"
[ $# -gt 0 ] && shift
TARGETS="${*:-ini outbox_record smtp_reply mime_names update_reply catalogue address_list}"
B="${FUZZ_BUILD:-build-fuzz}"
JOBS="${JOBS:-$(nproc)}"
LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER="
if [ "${PW_CCACHE:-ON}" = ON ] && command -v ccache >/dev/null 2>&1; then
  LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
# Only the core libraries the targets need: no Widgets, no tests, no benchmarks.
CC=clang CXX=clang++ cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPW_FUZZ=ON -DPW_GUI=OFF \
  -DPW_TESTS=OFF -DPW_BENCH=OFF -DPW_WERROR="${PW_WERROR:-ON}" $LAUNCHER >/dev/null
cmake --build "$B" -j "$JOBS" --target fuzz_all
OUT="$(cd "$B" && pwd)/fuzz-out"
# The files the targets write for the parsers that read files.
TMPDIR="$OUT/tmp"
export TMPDIR
mkdir -p "$OUT" "$TMPDIR"
for t in $TARGETS; do
  mkdir -p "$OUT/$t"
  echo "fuzz_$t: ${SECONDS_EACH}s"
  if ! LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$B/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$OUT/" "$OUT/$t" "tests/fuzz/corpus/$t" >"$OUT/$t.log" 2>&1; then
    tail -n 60 "$OUT/$t.log" >&2
    echo "fuzz_$t failed: its log is $OUT/$t.log, the input that did it is in $OUT/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$OUT/$t.log" | sed "s/^/  /"
done
echo "fuzz: every target ran ${SECONDS_EACH}s without a finding"
