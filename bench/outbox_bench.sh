#!/bin/sh
# A burst of small files dropped into a watched folder at once, mailed into a local sink: the time
# from the drop to the first and to the last mail, mails per second, peak memory and peak open
# files of the program, and the connections the sink saw, against two shell loops that send one
# mail per file into the same kind of sink in the same run: one curl process per file, and one
# msmtp process per file.
# usage: bench/outbox_bench.sh [BUILD_DIR]   (default build-bench: a Release build with the
#        postwarden target; needs curl, msmtp, openssl and /usr/bin/time). FILES=N (default 2000),
#        SESSIONS=N (the MaxSessions setting, default 1), TLS=1 (everything over TLS from the first
#        byte, with a throwaway certificate authority all three trust).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build-bench}" && pwd)
FILES=${FILES:-2000}
SESSIONS=${SESSIONS:-1}
TLS=${TLS:-0}
. "$HERE/common.sh"

require_release_build
[ -x "$BUILD/postwarden" ] || { echo "$BUILD/postwarden is not built" >&2; exit 2; }

WORK=$(mktemp -d)
PIDS=""
trap 'for p in $PIDS; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
now() { $PY -c 'import time; print(f"{time.time():.6f}")'; }

# With TLS=1 the sinks speak TLS from the first byte, with a certificate for localhost.
SINK_TLS=""
CURL_TLS=""
OUR_TLS=""
SSLFLAG=.F.
HOST=127.0.0.1
if [ "$TLS" = 1 ]; then
  ( cd "$WORK"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=BenchCA -keyout ca.key -out ca.pem 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr 2>/dev/null
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext -out srv.pem 2>/dev/null )
  SINK_TLS="$WORK/srv.pem $WORK/srv.key"
  CURL_TLS="--cacert $WORK/ca.pem"
  OUR_TLS="SSL_CERT_FILE=$WORK/ca.pem"
  SSLFLAG=.T.
  HOST=localhost
fi

# make_files DIR: FILES small text files, written into a staging folder and renamed in at once
make_files() {
  mkdir -p "$WORK/stage"
  i=0
  while [ $i -lt "$FILES" ]; do echo "report $i" > "$WORK/stage/r$i.txt"; i=$((i + 1)); done
}

# report NAME DROP_TIME LOG: first, last, rate and the most connections the sink saw at once
report() {
  awk -v name="$1" -v t0="$2" -v n="$FILES" '
    { if (NR == 1 || $1 < first) first = $1; if ($1 > last) last = $1; if ($2 > conns) conns = $2 }
    END {
      if (NR < n) { printf "%-10s only %d of %d mails arrived\n", name, NR, n; exit }
      printf "%-10s first %7.2f s  last %8.2f s  %7.1f mails/s  sink saw up to %d connection(s)\n",
        name, first - t0, last - t0, NR / (last - first > 0 ? last - first : 1), conns }' "$3"
}

wait_for_count() {  # LOG COUNT TIMEOUT_S
  end=$(( $(date +%s) + $3 ))
  while [ "$(wc -l < "$1" 2>/dev/null || echo 0)" -lt "$2" ]; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

echo "build: $BUILD ($TYPE), $FILES files, MaxSessions=$SESSIONS, TLS=$TLS, $(nproc) cores, $(date -u +%Y-%m-%d)"

# ---- ours ----
PORT=$(free_port)
SINK_LOG=$WORK/ours.log $PY "$HERE/smtp_sink.py" "$PORT" $SINK_TLS & PIDS="$PIDS $!"
H=$WORK/home
mkdir -p "$H/.config/postwarden" "$H/run" "$WORK/inbox" "$WORK/sent"
chmod 700 "$H/run"
cat > "$H/.config/postwarden/Postwarden.ini" <<INI
[Options]
Mode=0
Timer=0.50
DelayMsg=0.001
MaxSessions=$SESSIONS
ArchiveRoot=$WORK/sent/
EMailClient=SMTP|Bench <bench@example.org>|$HOST|$PORT|.F.|||$SSLFLAG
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
make_files
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u SSL_CERT_DIR HOME="$H" XDG_RUNTIME_DIR="$H/run" QT_QPA_PLATFORM=offscreen $OUR_TLS \
  "$BUILD/postwarden" > "$WORK/ours.out" 2>&1 &
PW=$!
PIDS="$PIDS $PW"
sleep 2
# Peak open files, sampled every 50 ms while the burst is under way.
( peak=0; while kill -0 $PW 2>/dev/null; do
    n=$(ls /proc/$PW/fd 2>/dev/null | wc -l); [ "$n" -gt "$peak" ] && peak=$n && echo $peak > "$WORK/fds"
    sleep 0.05; done ) & PIDS="$PIDS $!"
T0=$(now)
mv "$WORK/stage/"* "$WORK/inbox/"
wait_for_count "$WORK/ours.log" "$FILES" 900 || echo "postwarden: timed out" >&2
HWM=$(awk '/VmHWM/ { print $2 }' /proc/$PW/status)
report postwarden "$T0" "$WORK/ours.log"
echo "           peak memory $((HWM / 1024)) MB, peak open files $(cat "$WORK/fds")"
"$BUILD/postwarden" close > /dev/null 2>&1 || true

# ---- a shell loop of curl, one process per file ----
PORT2=$(free_port)
SINK_LOG=$WORK/curl.log $PY "$HERE/smtp_sink.py" "$PORT2" $SINK_TLS & PIDS="$PIDS $!"
sleep 1
make_files
URL="smtp://127.0.0.1:$PORT2"
[ "$TLS" = 1 ] && URL="smtps://localhost:$PORT2"
T0=$(now)
for f in "$WORK/stage/"*; do
  curl -s $CURL_TLS "$URL" --mail-from bench@example.org --mail-rcpt sink@example.org \
    -H "Subject: $(basename "$f")" -F "=@$f" || echo "curl failed on $f" >&2
done
report curl-loop "$T0" "$WORK/curl.log"
/usr/bin/time -v curl -s $CURL_TLS "$URL" --mail-from bench@example.org --mail-rcpt sink@example.org \
  -F "=@$WORK/stage/r0.txt" 2> "$WORK/time.txt"
echo "           peak memory of one curl process $(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$WORK/time.txt") MB"

# ---- a shell loop of msmtp, one process per file (the file as the body of a plain mail) ----
PORT3=$(free_port)
SINK_LOG=$WORK/msmtp.log $PY "$HERE/smtp_sink.py" "$PORT3" $SINK_TLS & PIDS="$PIDS $!"
sleep 1
make_files
if [ "$TLS" = 1 ]; then
  MSMTP_TLS="--tls=on --tls-starttls=off --tls-trust-file=$WORK/ca.pem"
else
  MSMTP_TLS="--tls=off"
fi
T0=$(now)
for f in "$WORK/stage/"*; do
  { printf 'From: bench@example.org\r\nTo: sink@example.org\r\nSubject: %s\r\n\r\n' "$(basename "$f")"; cat "$f"; } |
    msmtp --host="$HOST" --port="$PORT3" --auth=off $MSMTP_TLS --from=bench@example.org sink@example.org ||
    echo "msmtp failed on $f" >&2
done
report msmtp-loop "$T0" "$WORK/msmtp.log"
