#!/bin/sh
# Builds every target and runs every test.
set -eu
cd "$(dirname "$0")/.."
cmake --workflow --preset linux
