#!/bin/sh
# The lock file that the tool creates is open to every user whatever the
# umask of the run that created it: root's run under umask 077 creates it,
# and a run as nobody then takes it (nothing on standard error) and, while
# root holds it, waits for it.  Everything happens in a mount namespace of
# its own, with a tmpfs of its own on /run/lock, so the machine's lock file
# is never touched.  nobody runs copies of the tool and the simulator from
# that tmpfs: the build tree may sit under a directory that nobody cannot
# enter (/root, or a home of mode 0700 as Debian 13 makes them).  Needs
# root (unshare, setpriv).
#   check_lock_mode.sh UARTMODE SIMULATOR_DIR SCRATCH_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
[ $# -eq 3 ] || fail "usage: check_lock_mode.sh UARTMODE SIMULATOR_DIR SCRATCH_DIR"
[ "$(id -u)" -eq 0 ] || fail "this test needs root: it creates the lock as root and runs the tool as nobody"
for tool in unshare setpriv flock mount stat; do
  command -v "$tool" >/dev/null || fail "$tool not found (util-linux, coreutils)"
done
if [ "${UARTMODE_LOCK_NAMESPACE:-}" != 1 ]; then
  exec env UARTMODE_LOCK_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi

scratch=$(fresh_dir "$3")
[ -d /run/lock ] || fail "this machine has no /run/lock to mount a tmpfs on"
mount -t tmpfs -o mode=1777 uartmode-check /run/lock || fail "cannot mount a tmpfs on /run/lock"
lock=/run/lock/uartmode.lock
[ ! -e "$lock" ] || fail "$lock is there before the first run"
# What nobody reads and writes, out of the build tree and gone with the
# namespace.
reach=/run/lock/check
mkdir -m 755 "$reach" "$reach/sim"
mkdir -m 1777 "$reach/state"
cp "$1" "$reach/uartmode" || fail "cannot copy $1"
cp "$2"/libinpout32*.so* "$reach/sim/" || fail "no simulator library in $2"
chmod -R a+rX "$reach"
tool=$reach/uartmode

# The umask is what a plain creation would get.
(umask 077 && : >"$scratch/control")
[ "$(stat -c %a "$scratch/control")" = 600 ] || fail "umask 077 did not make a file of mode 0600"

selected=$(printf 'Selected device 1\nSelected RS232 mode')
# run LABEL [SETPRIV-OPTIONS]: the tool with the simulator, its standard
# error into $scratch/LABEL.err.
run() {
  label=$1
  shift
  out=$(cd / && env -i PATH=/usr/bin:/bin UARTMODE_SIM=1 \
        UARTMODE_SIM_STATE="$reach/state/$label.ports" \
        setpriv "$@" -- "$tool" -d 1 -m 1 2>"$scratch/$label.err") ||
    fail "$label: the tool exited with status $?"
  [ "$out" = "$selected" ] || fail "$label: standard output was: $out"
}

(umask 077 && run root)
[ -s "$scratch/root.err" ] && fail "root's run said: $(cat "$scratch/root.err")"
[ -f "$lock" ] || fail "root's run created no $lock"
mode=$(stat -c '%a %U' "$lock")
[ "$mode" = "644 root" ] || fail "root's run under umask 077 left $lock as $mode, not 644 root"

as_nobody="--reuid=nobody --regid=nogroup --clear-groups"
# shellcheck disable=SC2086
run nobody-free $as_nobody
[ -s "$scratch/nobody-free.err" ] &&
  fail "nobody's run did not take the lock: $(cat "$scratch/nobody-free.err")"

# Only a run that opened the file can find it held.  The holder holds it
# until nobody's run is over, however slowly a loaded machine starts that
# run: a holder that let go after a fixed time could let the run take the
# lock within its wait, and say nothing.
flock -x "$lock" sh -c 'echo $$ >"$1.pid" && mv "$1.pid" "$1" && exec sleep 60' \
  sh "$scratch/held" &
holder=$!
tries=0
while [ ! -s "$scratch/held" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 200 ] || fail "root's flock on $lock did not start"
  sleep 0.05
done
# shellcheck disable=SC2086
run nobody-held $as_nobody
kill "$(cat "$scratch/held")"
wait "$holder" || true
err=$(cat "$scratch/nobody-held.err")
[ "$err" = "uartmode: $lock is still held by another process after 2000 ms; going on without it" ] ||
  fail "nobody's run while root held the lock said: $err"
echo "a lock file made by root under umask 077 is 0644, and nobody's runs take it and wait for it: ok"
umount /run/lock
rm -rf "$scratch"
