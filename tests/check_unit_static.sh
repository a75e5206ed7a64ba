#!/bin/sh
# Checks the package's boot unit, uartmode.service, without running it:
# systemd-analyze verify must have nothing to say about it, and its
# sandbox must keep systemd-analyze security's exposure at 1.5 or below.
# What the unit does at boot is checked under a real systemd by the
# vm-systemd test.
#   check_unit_static.sh PACKAGE_ROOT SCRATCH_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
root=$1
scratch=$(fresh_dir "$2")
# Debian 12's debhelper installs it under /lib, 13's under /usr/lib; the
# package check says which is right where.
for unit in usr/lib/systemd/system/uartmode.service lib/systemd/system/uartmode.service; do
  [ -f "$root/$unit" ] && break
done
limit=1.5

# verify looks for the unit's programs under its root: the package's files,
# with the shell that the unit's condition runs.
[ -f "$root/$unit" ] || fail "no /$unit in $root"
cp -a "$root" "$scratch/root"
mkdir -p "$scratch/root/bin"
cp /bin/sh "$scratch/root/bin/sh"
said=$(systemd-analyze verify --man=no --root="$scratch/root" \
         "$scratch/root/$unit" 2>&1) ||
  fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"
echo "systemd-analyze verify: clean"

report=$(systemd-analyze security --offline=true --no-pager \
           --root="$scratch/root" uartmode.service 2>&1) ||
  fail "systemd-analyze security: $report"
figure=$(echo "$report" |
  sed -n 's/.*Overall exposure level for uartmode\.service: \([0-9.]*\).*/\1/p')
[ -n "$figure" ] || fail "no exposure figure in: $report"
echo "systemd-analyze security: exposure $figure (at most $limit)"
awk -v f="$figure" -v l="$limit" 'BEGIN { exit !(f + 0 <= l + 0) }' || {
  echo "$report" | grep '✗' || true
  fail "exposure $figure is above $limit"
}
rm -rf "$scratch"
