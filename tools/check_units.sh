#!/bin/sh
# Checks the systemd units as `cmake --install` puts them: installs the build into a staging folder
# and runs `systemd-analyze verify` on the user unit and on an instance of the template. Any
# complaint fails, warnings included: systemd only warns about a key it does not know, and drops
# it, which would quietly take a sandbox setting away.
# The staged files are checked as installed, but for the program's path in ExecStart, which is
# pointed at the staged copy (verify checks that the program is there and can be run), and the
# manual page the units name, looked for in the staging folder.
#   tools/check_units.sh [build folder]     (default: build)
set -eu
BUILD="${1:-build}"
STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT
DESTDIR="$STAGE/root" cmake --install "$BUILD" >/dev/null
PREFIX="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")"
UNITS="$(find "$STAGE/root" -path '*/systemd/*' -name '*.service' | sort)"
if [ -z "$UNITS" ]; then
  echo "no systemd unit was installed" >&2
  exit 1
fi
mkdir -m 0700 "$STAGE/run" "$STAGE/check"
failed=0
for unit in $UNITS; do
  name="$(basename "$unit" | sed 's/@\.service$/@check.service/')"
  exe="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
  if [ ! -x "$STAGE/root$exe" ]; then
    echo "$unit: ExecStart names $exe, which the install did not put there" >&2
    failed=1
    continue
  fi
  sed "s#^ExecStart=$exe#ExecStart=$STAGE/root$exe#" "$unit" >"$STAGE/check/$name"
  case "$unit" in
    */systemd/user/*) scope="--user" ;;
    *) scope="--system" ;;
  esac
  out="$(XDG_RUNTIME_DIR="$STAGE/run" MANPATH="$STAGE/root$PREFIX/share/man:" \
    systemd-analyze "$scope" verify "$STAGE/check/$name" 2>&1)" || failed=1
  if [ -n "$out" ]; then
    printf '%s (%s):\n%s\n' "${unit#"$STAGE/root"}" "$scope" "$out" >&2
    failed=1
  else
    echo "${unit#"$STAGE/root"}: verified ($scope)"
  fi
done
exit "$failed"
