#!/bin/sh
# Static checks over the sources of both targets: clang-format, clang-tidy
# (with each target's compilation database) and cppcheck.  Needs the linux
# and win32 build folders configured.
set -eu
cd "$(dirname "$0")/.."

linux_sources="cli/decimal.cc cli/options.cc cli/uartmode.cc cli/main.cc
  portio/portio.cc portio/loader-posix.cc uartcfg/uartcfg.cc sim/sim.cc
  hwio/hwio.cc tests/fake_portio.cc tests/partial_inpout.cc"
win32_sources="portio/loader-win32.cc sim/sim.cc"

echo "clang-format"
clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h' '*.c')

# clang-tidy reports on standard output; its counts of warnings suppressed
# in system headers go to standard error.
echo "clang-tidy (linux)"
clang-tidy -p build/linux --quiet $linux_sources 2>/dev/null
echo "clang-tidy (win32)"
clang-tidy -p build/win32 --quiet $win32_sources 2>/dev/null

cppcheck_options="--enable=warning,style,performance,portability --std=c++17
  --language=c++ --error-exitcode=1 --inline-suppr --quiet -I ."
echo "cppcheck (linux)"
cppcheck $cppcheck_options --platform=unix64 -DINPOUT_CALL= $linux_sources
echo "cppcheck (win32)"
cppcheck $cppcheck_options --platform=win32A -DINPOUT_CALL=__stdcall $win32_sources
echo "static checks: clean"
