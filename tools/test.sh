#!/bin/sh
# Builds every target and runs every test: the Linux tool, then the Windows
# program cross-built with MinGW-w64 and run under Wine.
set -eu
cd "$(dirname "$0")/.."
cmake --workflow --preset linux
cmake --workflow --preset win32
