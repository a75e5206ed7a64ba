#!/bin/sh
# Builds the Debian packages the Debian way, twice, and checks them: the
# two builds, from two directories under umask 022 and 077, must be the
# same bytes; lintian must find nothing in either package; hardening-check
# must pass on every ELF file; the layout, RUNPATH, conffile and man page
# must be as documented; uartmode-dkms must hold the module's tree as it is
# in inpout/kmod, with its udev rule, group and boot-time load;
# the boot unit must verify and do what it says with a sample conffile; the
# installed tool must work with the simulator and, without rights, refuse
# with the /dev/port library.  No run of the tool is made with rights.
#   check_package.sh SOURCE_DIR SCRATCH_DIR
set -eu
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
scratch=$(fresh_dir "$2")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -SVersion)
deb_name=uartmode_${version}_${arch}.deb
dkms_name=uartmode-dkms_${version}_all.deb

# Two builds, each in a copy of the sources under its own directory name.
build_one() {  # NAME UMASK
  "$here/copy_source.sh" "$src" "$scratch/$1/uartmode-$1"
  (cd "$scratch/$1/uartmode-$1" && umask "$2" &&
     dpkg-buildpackage -us -uc -b >"$scratch/$1/build.log" 2>&1) || {
    tail -n 30 "$scratch/$1/build.log"; fail "dpkg-buildpackage in $1 (umask $2)"; }
  for d in "$deb_name" "$dkms_name"; do
    [ -f "$scratch/$1/$d" ] || fail "no $d from the $1 build"
  done
}
build_one first 022
build_one second 077
deb=$scratch/first/$deb_name
dkms_deb=$scratch/first/$dkms_name
echo "built $deb_name and $dkms_name twice"

# Reproducible: the package, and every ELF file in it.
sha() { sha256sum "$1" | cut -d' ' -f1; }
same() {  # LABEL FILE1 FILE2
  a=$(sha "$2") b=$(sha "$3")
  echo "  $1: $a $b"
  [ "$a" = "$b" ] || fail "$1 differs between the two builds"
}
for b in first second; do dpkg-deb -x "$scratch/$b/$deb_name" "$scratch/$b/root"; done
same "$deb_name" "$deb" "$scratch/second/$deb_name"
same "$dkms_name" "$dkms_deb" "$scratch/second/$dkms_name"
libdir=usr/lib/$multiarch/uartmode
for f in usr/sbin/uartmode usr/sbin/uartmode-status $libdir/libinpout32.so $libdir/sim/libinpout32.so; do
  same "/$f" "$scratch/first/root/$f" "$scratch/second/root/$f"
done

# lintian, with every tag up to info; overrides carry their reasons.
for d in "$deb" "$dkms_deb"; do
  echo "lintian $(basename "$d"):"
  lintian --pedantic --display-info --fail-on error,warning,info "$d" ||
    fail "lintian $(basename "$d")"
done

# hardening-check on the four ELF files.  Two of its lines cannot pass on
# Debian 12 and are left out:
#  - control-flow protection: Debian 12's own C start files lack the CET
#    marking, so no program linked with them gets it;
#  - the stack protector, for a file none of whose functions needs a canary
#    under -fstack-protector-strong.  Today every file has a function that
#    does, so the line is checked on all four; the flag itself is checked
#    in the build log, for the day one no longer has.
# Debian 13's hardening-check also asks for branch protection, AArch64's
# BTI and PAC, on every architecture; Debian 12's knows no such line.
root=$scratch/first/root
skip=--nocfprotection
if hardening-check --help 2>&1 | grep -q -- --nobranchprotection; then
  skip="$skip --nobranchprotection"
fi
for f in usr/sbin/uartmode usr/sbin/uartmode-status $libdir/libinpout32.so $libdir/sim/libinpout32.so; do
  # shellcheck disable=SC2086
  hardening-check $skip "$root/$f" || fail "hardening-check /$f"
done
grep -q -- '-fstack-protector-strong' "$scratch/first/build.log" ||
  fail "the package was not built with -fstack-protector-strong"

# The layout.  Debian 12 keeps the boot unit and the udev rule under /lib,
# where its lintian wants an override for the unit (see debian/rules);
# Debian 13 keeps every file under /usr, and its lintian wants none.
# shellcheck disable=SC1091
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
if [ "$release" = 12 ]; then
  lib=/lib overrides=/usr/share/lintian/overrides/uartmode
else
  lib=/usr/lib overrides=""
fi
expected=$(printf '%s\n' /etc/default/uartmode "$lib/systemd/system/uartmode.service" \
  /usr/lib/tmpfiles.d/uartmode.conf "/$libdir/libinpout32.so" "/$libdir/sim/libinpout32.so" \
  /usr/sbin/uartmode /usr/sbin/uartmode-status /usr/share/doc/uartmode/README.md.gz \
  /usr/share/doc/uartmode/changelog.gz /usr/share/doc/uartmode/copyright $overrides \
  /usr/share/man/man8/uartmode-status.8.gz /usr/share/man/man8/uartmode.8.gz | LC_ALL=C sort)
files=$(cd "$root" && find . -type f | sed 's/^\.//' | LC_ALL=C sort)
[ "$files" = "$expected" ] || { echo "$files"; fail "the package's files are not as expected"; }
for program in uartmode uartmode-status; do
  runpath=$(readelf -d "$root/usr/sbin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = "\$ORIGIN/../lib/$multiarch/uartmode" ] || fail "$program's RUNPATH is '$runpath'"
  warnings=$(gzip -dc "$root/usr/share/man/man8/$program.8.gz" | groff -ww -man -z 2>&1)
  [ -z "$warnings" ] || fail "$program's man page: $warnings"
  gzip -dc "$root/usr/share/man/man8/$program.8.gz" | head -n 1 | grep -q "\"uartmode $version\"" ||
    fail "$program's man page does not carry version $version"
done
dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/uartmode || fail "/etc/default/uartmode is no conffile"
echo "layout, RUNPATH, conffile and man page: ok"

# uartmode-dkms: its layout; the module's tree, the very files of
# inpout/kmod (which the kernel-module test builds), dkms.conf only with
# the version filled in; and the rule, group and load that go with it.
dkms_root=$scratch/first/dkms-root
dpkg-deb -x "$dkms_deb" "$dkms_root"
tree=usr/src/uartmode-$version
expected=$(LC_ALL=C sort <<EOF
/etc/modprobe.d/uartmode.conf
$lib/udev/rules.d/60-uartmode.rules
/usr/lib/modules-load.d/uartmode.conf
/usr/lib/sysusers.d/uartmode.conf
/usr/share/doc/uartmode-dkms/changelog.gz
/usr/share/doc/uartmode-dkms/copyright
/usr/share/man/man4/uartmode.4.gz
/$tree/.clang-format
/$tree/Kbuild
/$tree/Makefile
/$tree/dkms.conf
/$tree/rs485.c
/$tree/uartmode.h
/$tree/window.c
EOF
)
files=$(cd "$dkms_root" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort)
[ "$files" = "$expected" ] || { echo "$files"; fail "the files of $dkms_name are not as expected"; }
kmod=$src/inpout/kmod
ours=$(cd "$kmod" && find . ! -type d | LC_ALL=C sort)
shipped=$(cd "$dkms_root/$tree" && find . ! -type d | LC_ALL=C sort)
if [ -z "$ours" ] || [ "$ours" != "$shipped" ]; then
  fail "/$tree holds $(echo "$shipped" | tr '\n' ' ')but inpout/kmod $(echo "$ours" | tr '\n' ' ')"
fi
for f in $ours; do
  if [ "$f" = ./dkms.conf ]; then
    grep -q '^PACKAGE_VERSION="#MODULE_VERSION#"$' "$kmod/$f" ||
      fail "inpout/kmod/dkms.conf does not leave its version to the package"
    sed "s/#MODULE_VERSION#/$version/g" "$kmod/$f" | cmp -s - "$dkms_root/$tree/$f"
  else
    cmp -s "$kmod/$f" "$dkms_root/$tree/$f"
  fi || fail "/$tree/${f#./} differs from inpout/kmod/${f#./}"
done
rules=$(grep -v '^#' "$dkms_root$lib/udev/rules.d/60-uartmode.rules")
[ "$rules" = 'KERNEL=="uartmode", SUBSYSTEM=="misc", GROUP="uartmode", MODE="0660"' ] ||
  fail "the udev rule is: $rules"
users=$(grep -v '^#' "$dkms_root/usr/lib/sysusers.d/uartmode.conf")
[ "$users" = "g uartmode -" ] || fail "sysusers.d/uartmode.conf is: $users"
load=$(grep -v '^#' "$dkms_root/usr/lib/modules-load.d/uartmode.conf")
[ "$load" = uartmode ] || fail "modules-load.d/uartmode.conf is: $load"
# The parameters' file maps no tty as installed, and is the admin's.
options=$(grep -v '^#' "$dkms_root/etc/modprobe.d/uartmode.conf" || true)
[ -z "$options" ] || fail "modprobe.d/uartmode.conf sets: $options"
grep -qx '#options uartmode uart1=ttyS0 uart2=ttyS1' "$dkms_root/etc/modprobe.d/uartmode.conf" ||
  fail "modprobe.d/uartmode.conf has no example line"
dpkg-deb -I "$dkms_deb" conffiles | grep -qx /etc/modprobe.d/uartmode.conf ||
  fail "/etc/modprobe.d/uartmode.conf is not a conffile of $dkms_name"
gzip -dc "$dkms_root/usr/share/man/man4/uartmode.4.gz" | head -n 1 | grep -q "\"uartmode $version\"" ||
  fail "the driver's man page does not carry version $version"
dpkg-deb -I "$dkms_deb" postinst >"$scratch/dkms.postinst"
grep -q '^ *systemd-sysusers .* uartmode\.conf$' "$scratch/dkms.postinst" ||
  fail "the postinst of $dkms_name does not create the group"
grep -q '^DKMS_VERSION='"$version"'$' "$scratch/dkms.postinst" ||
  fail "the postinst of $dkms_name does not build version $version with DKMS"
dpkg-deb -f "$dkms_deb" Depends | grep -q '^dkms\b' ||
  fail "$dkms_name does not depend on dkms"
echo "$dkms_name: layout, module tree, udev rule, group, boot-time load, parameters and man page: ok"

# The installed tool against the simulator, chosen as a user would: by
# the switch, which finds it from the tool's own place, here the unpacked
# root; without the switch, the simulator is no library of the tool's.
export UARTMODE_SIM_STATE="$scratch/state"
out=$(UARTMODE_SIM=1 "$root/usr/sbin/uartmode" -d 2 -m 3 -f 1)
[ "$out" = "$(printf 'Selected device 2\nSelected RS422 mode\nSet flow to RTS')" ] || fail "simulator run: $out"
out=$(UARTMODE_SIM=1 "$root/usr/sbin/uartmode" debug)
echo "$out" | grep -q '^1EA 0x07' || fail "simulator state: $out"
out=$(UARTMODE_SIM=1 "$root/usr/sbin/uartmode-status")
[ "$out" = "$(printf 'UART 1: loopback, flow Auto\nUART 2: RS422, flow RTS')" ] ||
  fail "uartmode-status on the simulator: $out"
status=0
out=$(LD_LIBRARY_PATH="$root/$libdir/sim" "$root/usr/sbin/uartmode" debug 2>"$scratch/sim.err") || status=$?
[ "$status" = 255 ] && [ "$out" = "Unable to load InpOut32 DLL!" ] &&
  [ "$(cat "$scratch/sim.err")" = "uartmode: $root/$libdir/sim/libinpout32.so is the simulator, not the port-I/O library: set UARTMODE_SIM=1 to run against it" ] ||
  fail "the simulator through LD_LIBRARY_PATH gave status $status, $out, $(cat "$scratch/sim.err")"
echo "installed tool and uartmode-status with the simulator, and the simulator refused without the switch: ok"

# The boot unit.
"$here/check_unit_static.sh" "$root" "$scratch/unit"

# The installed tool's default library is the /dev/port one; without rights
# it must refuse.
"$here/check_unprivileged.sh" "$root/usr/sbin/uartmode" "$root/$libdir"
