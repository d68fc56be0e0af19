#!/bin/sh
# Pickup latency: one small file at a time is written and closed in a watched folder, and the time
# from its close to the sink's 250 is measured, with the real program running (its default Timer,
# DelayMsg=0.2, a row without Multi). Peer in the same run: the floor of a plain inotify script,
# inotifywait on the folder and one curl process per file it reports, into a second sink.
# usage: bench/pickup_bench.sh [BUILD_DIR]   (default build-bench: a Release build with the
#        postwarden target; needs inotifywait (inotify-tools) and curl). DROPS=N (default 20),
#        DELAY=seconds (the DelayMsg setting, default 0.2).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build-bench}" && pwd)
DROPS=${DROPS:-20}
DELAY=${DELAY:-0.2}
. "$HERE/common.sh"

require_release_build
[ -x "$BUILD/postwarden" ] || { echo "$BUILD/postwarden is not built" >&2; exit 2; }
command -v inotifywait > /dev/null || { echo "inotifywait is missing (apt-get install inotify-tools)" >&2; exit 2; }

WORK=$(mktemp -d)
PIDS=""
trap 'for p in $PIDS; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT

# drop DIR LOG NAME: writes and closes DIR/NAME, waits for one more line in LOG; prints the seconds
# from the close to the sink's acceptance
drop() {
  before=$(wc -l < "$2")
  t0=$($PY -c 'import sys, time
with open(sys.argv[1], "w") as f:
    f.write("report\n")
print(f"{time.time():.6f}")' "$1/$3")
  end=$(( $(date +%s) + 30 ))
  while [ "$(wc -l < "$2")" -le "$before" ]; do
    [ "$(date +%s)" -lt "$end" ] || { echo "timed out" >&2; return 1; }
    sleep 0.005
  done
  tail -n 1 "$2" | awk -v t0="$t0" '{ printf "%.3f\n", $1 - t0 }'
}

# summary NAME FILE: median, smallest and largest of the seconds in FILE
summary() {
  sort -n "$2" | awk -v name="$1" '{ a[NR] = $1 } END {
    printf "%-14s median %6.3f s  min %6.3f s  max %6.3f s  (%d drops)\n", name, a[int((NR + 1) / 2)], a[1], a[NR], NR }'
}

echo "build: $BUILD ($TYPE), $DROPS drops, DelayMsg=$DELAY, $(nproc) cores, $(date -u +%Y-%m-%d)"

# ---- ours ----
PORT=$(free_port)
: > "$WORK/ours.log"
SINK_LOG=$WORK/ours.log $PY "$HERE/smtp_sink.py" "$PORT" & PIDS="$PIDS $!"
H=$WORK/home
mkdir -p "$H/.config/postwarden" "$H/run" "$WORK/inbox" "$WORK/sent"
chmod 700 "$H/run"
cat > "$H/.config/postwarden/Postwarden.ini" <<INI
[Options]
Mode=0
DelayMsg=$DELAY
ArchiveRoot=$WORK/sent/
EMailClient=SMTP|Bench <bench@example.org>|127.0.0.1|$PORT|.F.|||.F.
RequireTLS=.F.

[FileMail]
Path-1=$WORK/inbox/*.txt
Addr-1=Sink <sink@example.org>
Subj-1=[FILENP]
Body-1=see [AFILE]
Show-1=.F.
Zip-1=.F.
Multi-1=.F.
INI
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$H" XDG_RUNTIME_DIR="$H/run" QT_QPA_PLATFORM=offscreen \
  "$BUILD/postwarden" > "$WORK/ours.out" 2>&1 &
PIDS="$PIDS $!"
sleep 2
: > "$WORK/ours.txt"
i=0
while [ $i -lt "$DROPS" ]; do drop "$WORK/inbox" "$WORK/ours.log" "r$i.txt" >> "$WORK/ours.txt"; sleep 0.3; i=$((i + 1)); done
summary postwarden "$WORK/ours.txt"
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$H" XDG_RUNTIME_DIR="$H/run" "$BUILD/postwarden" close > /dev/null 2>&1 || true

# ---- the floor: inotifywait and one curl per file ----
PORT2=$(free_port)
: > "$WORK/peer.log"
SINK_LOG=$WORK/peer.log $PY "$HERE/smtp_sink.py" "$PORT2" & PIDS="$PIDS $!"
mkdir -p "$WORK/inbox2"
mkfifo "$WORK/events"
inotifywait -q -m -e close_write -e moved_to --format '%f' "$WORK/inbox2" > "$WORK/events" & PIDS="$PIDS $!"
while read -r f; do
  curl -s "smtp://127.0.0.1:$PORT2" --mail-from bench@example.org --mail-rcpt sink@example.org -F "=@$WORK/inbox2/$f"
done < "$WORK/events" & PIDS="$PIDS $!"
sleep 1
: > "$WORK/peer.txt"
i=0
while [ $i -lt "$DROPS" ]; do drop "$WORK/inbox2" "$WORK/peer.log" "r$i.txt" >> "$WORK/peer.txt"; sleep 0.3; i=$((i + 1)); done
summary inotify-script "$WORK/peer.txt"
