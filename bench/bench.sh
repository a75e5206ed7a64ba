#!/bin/sh
# What uartmode costs beyond the floor: uartmode -d 2 -m 3 -f 1 against a
# minimal C program that makes the same library load, port calls and printf
# calls, both against the simulator from the same register state.
#   instructions: valgrind --tool=callgrind, whole process
#   peak memory:  maximum resident set size from /usr/bin/time -v, median of 5
#   exe size:     stripped uartmode.exe against the minimal program for Windows
# Goals: instructions and memory at most 1.05 times the floor, exe size at
# most 1.25 times; the script fails when a figure misses its goal.  The
# instruction count is the same from run to run; the memory figure moves by
# about 1 per cent, well inside its goal.  Needs valgrind, time, and the
# linux and win32 presets.  bench/README.md keeps the figures.
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null
cmake --preset win32 >/dev/null && cmake --build --preset win32 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/linux/uartmode build/linux/libinpout32.so "$work/"
cflags="-O2 -Wall -Wextra"
# Hardened as the linux preset hardens the tool.
gcc $cflags -fstack-protector-strong -D_FORTIFY_SOURCE=2 -o "$work/minimal" bench/minimal-posix.c \
  -Wl,-rpath,'$ORIGIN' -Wl,--as-needed -Wl,-z,relro -Wl,-z,now
# Built as the win32 preset builds the tool: -O2, no unwind tables, and
# msvcrt.dll's printf rather than MinGW's own.
i686-w64-mingw32-gcc-win32 $cflags -fno-asynchronous-unwind-tables -D__USE_MINGW_ANSI_STDIO=0 -s -o "$work/minimal.exe" bench/minimal-win32.c -static-libgcc
cp build/win32/uartmode.exe "$work/uartmode-stripped.exe"
i686-w64-mingw32-strip "$work/uartmode-stripped.exe"

export UARTMODE_SIM_STATE="$work/state"
unset UARTMODE_SIM_TRACE LD_LIBRARY_PATH || true
fresh_state() { rm -f "$UARTMODE_SIM_STATE"; }

instructions() {
  fresh_state
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

peak_kb() {
  for i in 1 2 3 4 5; do
    fresh_state
    setarch -R /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
  done | sort -n | sed -n 3p
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "within goal" : "OVER GOAL") " (" g ")" }'; }
within() { awk -v r="$1" -v g="$2" 'BEGIN { exit !(r <= g) }'; }

tool_ins=$(instructions "$work/uartmode" -d 2 -m 3 -f 1)
floor_ins=$(instructions "$work/minimal")
tool_kb=$(peak_kb "$work/uartmode" -d 2 -m 3 -f 1)
floor_kb=$(peak_kb "$work/minimal")
tool_size=$(stat -c %s "$work/uartmode-stripped.exe")
floor_size=$(stat -c %s "$work/minimal.exe")

r_ins=$(ratio "$tool_ins" "$floor_ins")
r_kb=$(ratio "$tool_kb" "$floor_kb")
r_size=$(ratio "$tool_size" "$floor_size")
printf '%-28s %12s %12s %7s  %s\n' "" uartmode minimal ratio goal
printf '%-28s %12s %12s %7s  %s\n' "instructions (callgrind)" "$tool_ins" "$floor_ins" "$r_ins" "$(verdict "$r_ins" 1.05)"
printf '%-28s %12s %12s %7s  %s\n' "peak memory (KiB, RSS)" "$tool_kb" "$floor_kb" "$r_kb" "$(verdict "$r_kb" 1.05)"
printf '%-28s %12s %12s %7s  %s\n' "stripped exe size (bytes)" "$tool_size" "$floor_size" "$r_size" "$(verdict "$r_size" 1.25)"

for figure in "$tool_ins" "$floor_ins" "$tool_kb" "$floor_kb" "$tool_size" "$floor_size"; do
  case "$figure" in
    ''|*[!0-9]*) echo "bench: a measurement failed (got '$figure')" >&2; exit 1 ;;
  esac
done
within "$r_ins" 1.05 && within "$r_kb" 1.05 && within "$r_size" 1.25 || {
  echo "bench: a figure misses its goal" >&2
  exit 1
}
