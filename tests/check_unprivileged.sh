#!/bin/sh
# Runs the tool with the hardware port-I/O library as a user without the
# right to reach I/O ports: the library must refuse, and the tool must say
# so, with exactly the reason that fits, and fail.  As root the run is
# dropped to nobody first, without capabilities; it is never made with
# rights, so no port of this machine is touched.
#
# The refusal checked is the one of the device's own rights, so the device
# must be there: without /dev/port the library would only find it missing,
# which proves nothing about rights.  Where this machine has none (a
# container), root gives the run a /dev of its own, in a mount namespace,
# holding a /dev/port node that only root may open; nobody's open of it is
# refused by the file's mode before the kernel's driver is reached.
# Without /dev/port and without the means for that, the check fails.
#   check_unprivileged.sh TOOL HARDWARE_LIBRARY_DIRECTORY
set -eu
tool=$1 libdir=$2

if [ ! -c /dev/port ] && [ -z "${UARTMODE_PRIVATE_DEV:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "FAIL: no /dev/port on this machine, and only root with unshare can make one for the check"
    exit 1
  fi
  export UARTMODE_PRIVATE_DEV=1
  # The inner script expands its own variables.
  # shellcheck disable=SC2016
  exec unshare --mount --propagation private sh -eu -c '
    dev=$(mktemp -d)
    trap "status=\$?; umount /dev; umount \"$dev\"; rmdir \"$dev\"; exit \$status" EXIT
    mount -t tmpfs -o mode=755 uartmode-check "$dev"
    mknod -m 600 "$dev/port" c 1 4
    mknod -m 666 "$dev/null" c 1 3
    mount --bind "$dev" /dev
    echo "no /dev/port here: checking against a private one, mode 600"
    sh "$0" "$@"' "$0" "$@"
fi
if [ ! -c /dev/port ]; then
  echo "FAIL: no /dev/port after making a private one"
  exit 1
fi

# The build directory, and the temporary directory that the tests are given
# inside it, may be out of nobody's reach, so the run uses copies in /tmp.
scratch=$(mktemp -d -p /tmp uartmode-unprivileged.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/lib"
cp "$tool" "$scratch/uartmode"
cp "$libdir/libinpout32.so" "$scratch/lib/"
chmod -R a+rX "$scratch"

if [ "$(id -u)" -eq 0 ]; then
  as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs"
else
  as_nobody=""
fi

# The library tells first of the module's device, when there is one, and
# of lockdown, when securityfs shows it, as root alone cures neither.
if [ -e /dev/uartmode ]; then
  expected_err='uartmode: /dev/uartmode: Permission denied (run as root or as a member of group uartmode)'
elif mode=$(sed -n 's/.*\[\([a-z]*\)\].*/\1/p' /sys/kernel/security/lockdown 2>/dev/null) &&
  [ -n "$mode" ] && [ "$mode" != none ]; then
  expected_err="uartmode: /dev/port: Permission denied (kernel lockdown in $mode mode refuses it even to root; install uartmode-dkms or load the uartmode module)"
else
  expected_err='uartmode: /dev/port: Permission denied (run as root)'
fi

# -h does no port access even if the driver check were wrongly passed.
status=0
out=$(cd "$scratch" && LD_LIBRARY_PATH="$scratch/lib" $as_nobody ./uartmode -h 2>"$scratch/err") || status=$?
err=$(cat "$scratch/err")
expected='Unable to open InpOut32 Driver!'
if [ "$out" != "$expected" ] || [ "$status" -ne 255 ]; then
  echo "FAIL: got status $status and output:"
  echo "$out"
  exit 1
fi
if [ "$err" != "$expected_err" ]; then
  echo "FAIL: standard error is not the reason expected"
  echo "  expected: $expected_err"
  echo "  got:      $err"
  exit 1
fi
echo "refused without rights: '$out', status $status; $err"
