#!/bin/sh
# What uartmode costs beyond the floor: uartmode -d 2 -m 3 -f 1 against a
# minimal C program that makes the same library load, port calls and printf
# calls, with the port calls inside the same run lock (open, take, release),
# both against the simulator from the same register state.
#   instructions: valgrind --tool=callgrind, whole process; inside
#                 UartmodeMain against inside the minimal program's main,
#                 callees included; and the program's own work: the same,
#                 leaving out what both spend inside the library's three
#                 entry points and inside dlopen, dlsym and dlclose
#   peak memory:  maximum resident set size from /usr/bin/time -v, median of
#                 5, address-space randomisation off
#   exe size:     stripped uartmode.exe against the minimal program for Windows
# Goals: whole-process instructions at most 16,000 over the floor, memory
# at most 1.05 times the floor, instructions in the entry point at most
# 1.10 times, own work at most 2.05 times (see own_goal), exe size at most
# 10,240 bytes over the floor (see the goals below); the script fails when
# a figure misses its goal.
#
# Each program runs with an empty environment but for PATH, UARTMODE_SIM=1
# and the simulator's state file, since the dynamic linker and the simulator's
# getenv calls spend instructions on every variable there is, and with a
# /run/lock of its own that holds an unheld uartmode.lock, since a run that
# waits for another run's lock or creates the file costs more.  So every
# figure is the same from run to run and from shell to shell for the same
# binaries.  Needs valgrind with the C library's symbols (libc6-dbg), time,
# unshare with user namespaces, and the linux and win32 presets.
# BENCH_LINUX_BUILD and BENCH_WIN32_BUILD name other build directories for
# them (default build/linux and build/win32).  bench/README.md keeps the
# figures.
set -eu
cd "$(dirname "$0")/.."
linux_build=${BENCH_LINUX_BUILD:-build/linux}
win32_build=${BENCH_WIN32_BUILD:-build/win32}
cmake --preset linux -B "$linux_build" >/dev/null && cmake --build "$linux_build" >/dev/null
cmake --preset win32 -B "$win32_build" >/dev/null && cmake --build "$win32_build" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The simulator where the tool looks for it when UARTMODE_SIM=1 asks, and
# where the minimal program loads it from by the same path.
mkdir "$work/sim"
cp "$linux_build/uartmode" "$work/"
cp "$linux_build/sim/libinpout32.so" "$work/sim/"
# Strict ISO C, as the tool is strict ISO C++ (CMAKE_CXX_EXTENSIONS OFF):
# under _FORTIFY_SOURCE both then send a printf of a plain string to
# __printf_chk, where gcc's GNU mode alone would make it a call of puts,
# about 100 instructions cheaper each.
cflags="-std=c17 -O2 -Wall -Wextra"
# Hardened as the linux preset hardens the tool.
gcc $cflags -fstack-protector-strong -D_FORTIFY_SOURCE=2 -o "$work/minimal" bench/minimal-posix.c \
  -Wl,--as-needed -Wl,-z,relro -Wl,-z,now
# Built as the win32 preset builds the tool: -O2, no unwind tables, and
# msvcrt.dll's printf rather than MinGW's own.
i686-w64-mingw32-gcc-win32 $cflags -fno-asynchronous-unwind-tables -D__USE_MINGW_ANSI_STDIO=0 -s -o "$work/minimal.exe" bench/minimal-win32.c -static-libgcc
cp "$win32_build/uartmode.exe" "$work/uartmode-stripped.exe"
i686-w64-mingw32-strip "$work/uartmode-stripped.exe"

state="$work/state"
fresh_state() { rm -f "$state"; }

# isolated PROGRAM ARGS: runs it in the environment described above.  Root
# needs no user namespace for its mount namespace, and a chroot would not
# grant one.
if [ "$(id -u)" -eq 0 ]; then userns=""; else userns="--map-root-user"; fi
# shellcheck disable=SC2086
isolated() {
  env -i PATH=/usr/bin:/bin UARTMODE_SIM=1 UARTMODE_SIM_STATE="$state" \
    unshare $userns --mount sh -c \
    'mount -t tmpfs tmpfs /run/lock && : >/run/lock/uartmode.lock && exec "$@"' sh "$@"
}

isolated true || {
  echo "bench: cannot give the runs a /run/lock of their own with unshare" >&2
  exit 1
}

# instructions NAME [CALLGRIND-OPTIONS] PROGRAM ARGS: the instructions that
# callgrind collected, its profile kept as $work/NAME.cg.
instructions() {
  name=$1
  shift
  fresh_state
  isolated valgrind --tool=callgrind --callgrind-out-file="$work/$name.cg" "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# own_instructions NAME ENTRY PROGRAM ARGS: collected only while ENTRY
# runs, callees included, except while the library's entry points or the
# dynamic loader's functions run.  Each pattern toggles collection on entry
# to a function it names and back on the function's return.  The loader's
# functions carry their version in the name, and a pattern for the bare
# name as well would toggle twice and count the loader after all.
own_instructions() {
  name=$1
  entry=$2
  shift 2
  instructions "$name" --toggle-collect="$entry" \
    --toggle-collect=Inp32 --toggle-collect=Out32 --toggle-collect=IsInpOutDriverOpen \
    --toggle-collect='dlopen@*' --toggle-collect='dlsym@*' --toggle-collect='dlclose@*' \
    --toggle-collect='dlinfo@*' "$@"
}

# The functions of a profile that cost anything, most costly first.
profile() {
  callgrind_annotate --threshold=100 "$work/$1.cg" |
    grep -E '^ *[0-9][0-9,]* ' | grep -v 'PROGRAM TOTALS'
}

# An own-work count is what it says only if its entry point was counted
# and nothing of the simulator or the loader was: a toggle pattern that
# matched no function would leave either in or out silently.
check_own() {
  if ! profile "$1" | grep -q "$2"; then
    echo "bench: $1: nothing counted inside $2" >&2
    exit 1
  fi
  leaked=$(profile "$1" | grep -E 'libinpout32\.so\]|ld-linux|:_dl_|_doit ' || true)
  if [ -n "$leaked" ]; then
    echo "bench: $1: the own-work count includes the library or the loader:" >&2
    echo "$leaked" >&2
    exit 1
  fi
}

peak_kb() {
  for _ in 1 2 3 4 5; do
    fresh_state
    isolated setarch -R /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
  done | sort -n | sed -n 3p
}

# The own work's goal is today's figure and a little room, not a ratio to
# the floor that the tool could reach: the floor parses no command line.
# It is there to catch a regression of a hundred or so instructions in the
# tool's own code, which the other figures, made mostly of the library's
# work and the loader's, hardly see.  About 940 of the tool's 3,370 are
# the search for the simulator's path from the tool's RUNPATH, which
# UARTMODE_SIM=1 asks for, and which the floor leaves to dlopen's $ORIGIN.
own_goal=2.05

# The whole process and the exe are held to what the tool adds over the
# floor, not to a ratio: the floor moves with what neither program
# controls (the C library's start-up, a toolchain's runtime: Debian 13's
# MinGW makes the minimal exe 1,024 bytes smaller than Debian 12's), and
# a ratio then moves with it while the tool's own bytes and instructions
# stay where they were.  The tool adds about 14,400 instructions, most of
# them the dynamic linker's binding of its imports at about 500 each, the
# rest its own work, so 16,000 fails on three imports more or on a
# thousand instructions of work; it adds 9,216 bytes (Debian 12) to the
# exe, whose sections grow by 512 bytes at a time, so 10,240 fails on the
# next one or two of them.
added_ins_goal=16000
added_size_goal=10240

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# verdict FIGURE GOAL [SHOWN]: the goal shown as SHOWN when given.
verdict() { awk -v r="$1" -v g="$2" -v s="${3:-$2}" 'BEGIN { print (r <= g ? "within goal" : "OVER GOAL") " (" s ")" }'; }
within() { awk -v r="$1" -v g="$2" 'BEGIN { exit !(r <= g) }'; }

tool_ins=$(instructions tool "$work/uartmode" -d 2 -m 3 -f 1)
floor_ins=$(instructions floor "$work/minimal")
# UartmodeMain is a C++ function: callgrind matches the demangled name.
tool_inner=$(instructions tool-inner --toggle-collect='UartmodeMain(*' "$work/uartmode" -d 2 -m 3 -f 1)
floor_inner=$(instructions floor-inner --toggle-collect=main "$work/minimal")
tool_own=$(own_instructions tool-own 'UartmodeMain(*' "$work/uartmode" -d 2 -m 3 -f 1)
floor_own=$(own_instructions floor-own main "$work/minimal")
check_own tool-own ':UartmodeMain('
check_own floor-own ':main '
tool_kb=$(peak_kb "$work/uartmode" -d 2 -m 3 -f 1)
floor_kb=$(peak_kb "$work/minimal")
tool_size=$(stat -c %s "$work/uartmode-stripped.exe")
floor_size=$(stat -c %s "$work/minimal.exe")

for figure in "$tool_ins" "$floor_ins" "$tool_inner" "$floor_inner" "$tool_own" "$floor_own" "$tool_kb" "$floor_kb" "$tool_size" "$floor_size"; do
  case "$figure" in
    ''|0|*[!0-9]*) echo "bench: a measurement failed (got '$figure')" >&2; exit 1 ;;
  esac
done
added_ins=$((tool_ins - floor_ins))
r_inner=$(ratio "$tool_inner" "$floor_inner")
r_own=$(ratio "$tool_own" "$floor_own")
r_kb=$(ratio "$tool_kb" "$floor_kb")
added_size=$((tool_size - floor_size))
printf '%-28s %12s %12s %7s  %s\n' "" uartmode minimal figure goal
printf '%-28s %12s %12s %7s  %s\n' "instructions (callgrind)" "$tool_ins" "$floor_ins" "+$added_ins" "$(verdict "$added_ins" "$added_ins_goal" "+$added_ins_goal")"
printf '%-28s %12s %12s %7s  %s\n' "instructions in entry point" "$tool_inner" "$floor_inner" "$r_inner" "$(verdict "$r_inner" 1.10)"
printf '%-28s %12s %12s %7s  %s\n' "instructions, own work" "$tool_own" "$floor_own" "$r_own" "$(verdict "$r_own" "$own_goal")"
printf '%-28s %12s %12s %7s  %s\n' "peak memory (KiB, RSS)" "$tool_kb" "$floor_kb" "$r_kb" "$(verdict "$r_kb" 1.05)"
printf '%-28s %12s %12s %7s  %s\n' "stripped exe size (bytes)" "$tool_size" "$floor_size" "+$added_size" "$(verdict "$added_size" "$added_size_goal" "+$added_size_goal")"

if ! within "$r_own" "$own_goal"; then
  # Where the own work goes, for whoever has to bring it down.
  for side in tool-own floor-own; do
    echo "bench: $side, instructions by function:" >&2
    profile "$side" | sed 's/^/  /' >&2
  done
fi
if ! { within "$added_ins" "$added_ins_goal" && within "$r_inner" 1.10 && within "$r_own" "$own_goal" &&
        within "$r_kb" 1.05 && within "$added_size" "$added_size_goal"; }; then
  echo "bench: a figure misses its goal" >&2
  exit 1
fi
