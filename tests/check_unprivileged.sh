#!/bin/sh
# Runs the tool with the hardware port-I/O library as a user without the
# right to reach I/O ports: the library must refuse, and the tool must say
# so and fail.  As root the run is dropped to nobody first; it is never made
# with rights, so no port of this machine is touched.
#   check_unprivileged.sh TOOL HARDWARE_LIBRARY_DIRECTORY
set -eu
tool=$1 libdir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The build directory may be out of nobody's reach, so the run uses copies.
mkdir "$scratch/lib"
cp "$tool" "$scratch/uartmode"
cp "$libdir/libinpout32.so" "$scratch/lib/"
chmod -R a+rX "$scratch"

if [ "$(id -u)" -eq 0 ]; then
  as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs"
else
  as_nobody=""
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
# The reason: /dev/port refused, with the kernel's words and a hint.
case "$err" in
  "uartmode: /dev/port: "*" ("*")") ;;
  *) echo "FAIL: standard error does not say why: '$err'"; exit 1 ;;
esac
echo "refused without rights: '$out', status $status; $err"
