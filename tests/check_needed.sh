#!/bin/sh
# Fails when the tool depends on the C++ runtime, directly or through another
# library: it uses none of it, and a machine in the field need not have it.
set -eu
libraries=$(ldd "$1")
echo "$libraries"
if echo "$libraries" | grep -q -E 'libstdc\+\+|libgcc_s'; then
  echo "FAIL: $1 needs the C++ runtime"
  exit 1
fi
