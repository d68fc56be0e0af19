#!/bin/sh
# Throughput and peak memory of the built-in SMTP client against curl, on one message with one
# attachment of 1 MB, 20 MB and 100 MB, plain and with TLS from the first byte, into a local sink.
# usage: bench/smtp_bench.sh BUILD_DIR      (needs pw_smtp_bench built, curl, openssl, /usr/bin/time)
set -eu
BUILD=${1:?usage: smtp_bench.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
DRIVER=$BUILD/pw_smtp_bench
PY=/usr/bin/python3
WORK=$(mktemp -d)
SINKS=""
trap 'for p in $SINKS; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT

cd "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=BenchCA -keyout ca.key -out ca.pem 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr 2>/dev/null
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext -out srv.pem 2>/dev/null

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PLAIN=$(free_port); $PY "$HERE/smtp_sink.py" "$PLAIN" & SINKS="$SINKS $!"
TLS=$(free_port); $PY "$HERE/smtp_sink.py" "$TLS" srv.pem srv.key & SINKS="$SINKS $!"
sleep 1

for MB in 1 20 100; do head -c $((MB * 1000 * 1000)) /dev/urandom > "file$MB.bin"; done

# run NAME COMMAND...: prints seconds and peak RSS of one run
run() {
  name=$1; shift
  /usr/bin/time -v "$@" > out.txt 2> time.txt || { echo "$name failed:"; cat out.txt time.txt; return 1; }
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' time.txt)
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' time.txt)
  echo "$secs $rss"
}

printf '%-6s %-5s %-10s %9s %9s %10s\n' mode MB client seconds MB/s peakRSS_MB
for MODE in plain tls; do
  for MB in 1 20 100; do
    F=file$MB.bin
    if [ $MODE = plain ]; then
      ours=$(SSL_CERT_FILE=ca.pem run ours "$DRIVER" "$PLAIN" "$F")
      theirs=$(run curl curl -s smtp://127.0.0.1:$PLAIN --mail-from a@b.example --mail-rcpt c@d.example -F "=@$F;encoder=base64")
    else
      ours=$(SSL_CERT_FILE=ca.pem run ours "$DRIVER" "$TLS" "$F" --ssl)
      theirs=$(run curl curl -s --cacert ca.pem smtps://localhost:$TLS --mail-from a@b.example --mail-rcpt c@d.example -F "=@$F;encoder=base64")
    fi
    for pair in "ours:$ours" "curl:$theirs"; do
      who=${pair%%:*}; vals=${pair#*:}
      set -- $vals
      awk -v m=$MODE -v mb=$MB -v w=$who -v s="$1" -v r="$2" \
        'BEGIN { printf "%-6s %-5s %-10s %9.3f %9.1f %10.1f\n", m, mb, w, s, (s > 0 ? mb / s : 0), r / 1024 }'
    done
  done
done
