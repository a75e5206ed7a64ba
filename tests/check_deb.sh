#!/bin/sh
# Builds the Debian package, unpacks it into a scratch root and checks its
# fields, its layout and the installed tool against both of its libraries.
#   check_deb.sh BUILD_FOLDER
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/uartmode_*.deb | head -n 1)
echo "package: $(basename "$deb")"

for field in Package Version Architecture Maintainer Description Depends; do
  value=$(dpkg-deb -f "$deb" "$field")
  [ -n "$value" ] || fail "no $field field"
  echo "  $field: $(echo "$value" | head -n 1)"
done
[ "$(dpkg-deb -f "$deb" Package)" = uartmode ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no shared-library dependencies"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/uartmode usr/lib/uartmode/libinpout32.so \
         usr/lib/uartmode/sim/libinpout32.so usr/share/man/man1/uartmode.1.gz \
         usr/share/doc/uartmode/README.md usr/share/doc/uartmode/copyright; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
runpath=$(readelf -d "$root/usr/bin/uartmode" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib/uartmode' ] || fail "RUNPATH is '$runpath'"
gzip -dc "$root/usr/share/man/man1/uartmode.1.gz" | groff -ww -man -z 2>&1 | grep . && fail "man page warnings"

# The installed tool against the simulator, chosen as a user would.
export UARTMODE_SIM_STATE="$scratch/state"
out=$(LD_LIBRARY_PATH="$root/usr/lib/uartmode/sim" "$root/usr/bin/uartmode" -d 2 -m 3 -f 1)
[ "$out" = "$(printf 'Selected device 2\nSelected RS422 mode\nSet flow to RTS')" ] || fail "simulator run: $out"
out=$(LD_LIBRARY_PATH="$root/usr/lib/uartmode/sim" "$root/usr/bin/uartmode" debug)
echo "$out" | grep -q '^1EA 0x07' || fail "simulator state: $out"
echo "installed tool with the simulator: ok"

# The installed tool's default library is the hardware one; without rights
# it must refuse.
"$here/check_unprivileged.sh" "$root/usr/bin/uartmode" "$root/usr/lib/uartmode"
