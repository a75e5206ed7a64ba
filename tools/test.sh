#!/bin/sh
# Builds every target and runs every test: the Linux tool with its unit tests,
# case table and packages; the Windows program under Wine; the sanitizer
# build; the static checks; and a bounded fuzz run.
set -eu
cd "$(dirname "$0")/.."
cmake --workflow --preset linux
cmake --workflow --preset win32
cmake --workflow --preset asan
sh tools/check-static.sh
cmake --workflow --preset fuzz
