#!/bin/sh
# Runs a test with a /run/lock of its own: an empty tmpfs, mode 1777 as
# Debian's, mounted in a mount namespace that only the test and its
# children see.  Every run of the tool on Linux takes its lock on
# /run/lock/uartmode.lock, so tests that share the machine's would wait on
# each other, on any other run of the tool, and leave the file behind.
# Inside, every run of one test still shares one lock file, as runs on one
# machine do.  The tool is unchanged: it is the same path, somewhere else.
#
# Root needs only the mount namespace.  Anyone else first becomes root of
# a user namespace of their own to mount, then, in a second one nested in
# it, themselves again, so that the test runs with the user's own ids.
#   private_run_lock.sh COMMAND [ARG...]
set -eu
[ $# -gt 0 ] || { echo "usage: private_run_lock.sh COMMAND [ARG...]" >&2; exit 2; }
command -v unshare >/dev/null || {
  echo "FAIL: unshare is not installed (Debian: util-linux); the test needs a /run/lock of its own" >&2
  exit 1
}
[ -d /run/lock ] || { echo "FAIL: no /run/lock to mount a private one on" >&2; exit 1; }

# The script that runs inside the namespace: mount, check that the view is
# private and empty, run.  It expands its own variables.
# shellcheck disable=SC2016
inner='
mount -t tmpfs -o mode=1777,size=1m uartmode-test-lock /run/lock
[ "$(stat -f -c %T /run/lock)" = tmpfs ] && [ -z "$(ls -A /run/lock)" ] || {
  echo "FAIL: /run/lock is not a private, empty tmpfs after mounting one" >&2
  exit 1
}
if [ -n "$user" ]; then
  exec unshare --map-user="$user" --map-group="$group" -- "$@"
fi
exec "$@"'

if [ "$(id -u)" -eq 0 ]; then
  export user="" group=""
  exec unshare --mount --propagation private sh -eu -c "$inner" sh "$@"
fi
user=$(id -u) group=$(id -g)
export user group
exec unshare --map-root-user --mount --propagation private sh -eu -c "$inner" sh "$@"
