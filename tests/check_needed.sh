#!/bin/sh
# Fails when the tool depends on the C++ library: it uses none of it, and a
# machine in the field need not have it installed.
set -eu
needed=$(readelf -d "$1" | grep NEEDED) || { echo "no NEEDED entries in $1"; exit 1; }
echo "$needed"
if echo "$needed" | grep -q -E 'libstdc\+\+|libgcc_s'; then
  echo "FAIL: $1 needs the C++ runtime"
  exit 1
fi
