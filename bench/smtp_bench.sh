#!/bin/sh
# Throughput and peak memory of the built-in SMTP client against curl, on one message with one
# attachment of 1 MB, 20 MB and 100 MB, plain and with TLS from the first byte, into a local sink.
# usage: bench/smtp_bench.sh [BUILD_DIR]   (default build-bench; needs pw_smtp_bench built in a
#        Release build, curl, openssl, /usr/bin/time). RUNS=N repeats every measurement N times
#        (default 3) and shows the median time and the largest peak memory.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build-bench}" && pwd)  # absolute: the runs happen in a scratch folder
DRIVER=$BUILD/pw_smtp_bench
RUNS=${RUNS:-3}
. "$HERE/common.sh"

require_release_build
[ -x "$DRIVER" ] || { echo "$DRIVER is not built (cmake --build $BUILD --target pw_smtp_bench)" >&2; exit 2; }

WORK=$(mktemp -d)
SINKS=""
trap 'for p in $SINKS; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT

cd "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=BenchCA -keyout ca.key -out ca.pem 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr 2>/dev/null
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext -out srv.pem 2>/dev/null

PLAIN=$(free_port); $PY "$HERE/smtp_sink.py" "$PLAIN" & SINKS="$SINKS $!"
TLS=$(free_port); $PY "$HERE/smtp_sink.py" "$TLS" srv.pem srv.key & SINKS="$SINKS $!"
sleep 1

for MB in 1 20 100; do head -c $((MB * 1000 * 1000)) /dev/urandom > "file$MB.bin"; done

# run COMMAND...: prints seconds and peak RSS (KiB) of one run
run() {
  /usr/bin/time -v "$@" > out.txt 2> time.txt || { echo "failed: $*" >&2; cat out.txt time.txt >&2; return 1; }
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' time.txt)
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' time.txt)
  echo "$secs $rss"
}

# repeat COMMAND...: RUNS runs; prints the median seconds and the largest peak RSS (KiB)
repeat() {
  : > runs.txt
  i=0
  while [ $i -lt "$RUNS" ]; do run "$@" >> runs.txt; i=$((i + 1)); done
  sort -n runs.txt | awk '{ s[NR] = $1; if ($2 > r) r = $2 } END { print s[int((NR + 1) / 2)], r }'
}

echo "build: $BUILD ($TYPE), runs per figure: $RUNS, $(nproc) cores, $(date -u +%Y-%m-%d)"
printf '%-6s %4s %9s %9s %9s %9s %7s %10s %10s\n' mode MB ours_s ours_MB/s curl_s curl_MB/s ratio ours_RSS curl_RSS
for MODE in plain tls; do
  for MB in 1 20 100; do
    F=file$MB.bin
    if [ $MODE = plain ]; then
      ours=$(SSL_CERT_FILE=ca.pem repeat "$DRIVER" "$PLAIN" "$F")
      theirs=$(repeat curl -s smtp://127.0.0.1:$PLAIN --mail-from a@b.example --mail-rcpt c@d.example -F "=@$F;encoder=base64")
    else
      ours=$(SSL_CERT_FILE=ca.pem repeat "$DRIVER" "$TLS" "$F" --ssl)
      theirs=$(repeat curl -s --cacert ca.pem smtps://localhost:$TLS --mail-from a@b.example --mail-rcpt c@d.example -F "=@$F;encoder=base64")
    fi
    echo "$ours $theirs" | awk -v m=$MODE -v mb=$MB '{
      os = $1; orss = $2; cs = $3; crss = $4
      printf "%-6s %4s %9.3f %9.1f %9.3f %9.1f %6.1fx %7.1f MB %7.1f MB\n", m, mb, os, (os > 0 ? mb / os : 0),
        cs, (cs > 0 ? mb / cs : 0), (os > 0 ? cs / os : 0), orss / 1024, crss / 1024 }'
  done
done
