#!/bin/sh
# Builds uartmode and tries it against the simulated register block that the
# build puts beside it.  The simulator keeps its registers in
# $HOME/.uartmode-sim unless UARTMODE_SIM_STATE names another file.
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux --target uartmode inpout32_sim >/dev/null
build/linux/uartmode -d 2 -m 3 -f 1
build/linux/uartmode debug
