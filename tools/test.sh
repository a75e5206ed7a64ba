#!/bin/sh
# The test command, on a Debian 12 or 13 machine: installs what the tests
# need (as root; see tools/deps.sh), then builds every target and runs
# every test: the Linux tool with its unit tests, case table and package
# checks, those checks and the quick tests again in a root of the other
# release, and that release's kernel and trixie-backports' in the VM; the
# Windows program under Wine; the sanitizer build; the static checks; the
# cost benchmark against its goals; and a bounded fuzz run, of
# UARTMODE_FUZZ_SECONDS seconds (60 by default).
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh
cmake --workflow --preset linux
cmake --workflow --preset win32
cmake --workflow --preset asan
sh tools/check-static.sh
sh bench/bench.sh
cmake --workflow --preset fuzz
echo "test.sh: every step passed"
