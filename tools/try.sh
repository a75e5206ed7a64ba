#!/bin/sh
# Builds uartmode and tries it against the simulated register block that the
# build puts in sim/ beside it, where UARTMODE_SIM=1 has the tool look for
# it, then shows both UARTs with uartmode-status.  The simulator keeps its
# registers in
# ~/.local/state/uartmode-sim.ports unless UARTMODE_SIM_STATE names another
# file, so the second run shows what the first one set.  Needs only cmake,
# make and a compiler, which it installs as root when they are missing (and
# otherwise names the command that would): the tests are left out of this
# build.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh try
# Root's run in someone else's checkout gives what it builds to the
# checkout's owner, even when the build fails, so that their own next run
# can overwrite it.
owner=$(stat -c %u:%g .)
if [ "$(id -u)" -eq 0 ] && [ "${owner%%:*}" -ne 0 ]; then
  made_build=false
  [ -e build ] || made_build=true
  trap 'if $made_build; then chown "$owner" build; fi
        if [ -e build/try ]; then chown -R "$owner" build/try; fi' EXIT
fi
# The package's prefix, so that the manual pages that this build makes
# (man -l build/try/uartmode.8) name the paths that the package installs.
cmake -S . -B build/try -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DUARTMODE_TESTS=OFF >/dev/null
cmake --build build/try --target uartmode uartmode-status inpout32_sim >/dev/null
UARTMODE_SIM=1 build/try/uartmode -d 2 -m 3 -f 1
UARTMODE_SIM=1 build/try/uartmode debug
UARTMODE_SIM=1 build/try/uartmode-status
