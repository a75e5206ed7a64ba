#!/bin/sh
# Checks the Windows program itself: it must run on a bare Windows machine
# (imports from KERNEL32.dll and msvcrt.dll only, the port-I/O library bound
# at run time), carry its asInvoker manifest, and the simulator DLL must
# export the three entry points undecorated.
set -eu
exe=$1 dll=$2
objdump=i686-w64-mingw32-objdump

imports=$($objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
echo "imports: $imports"
[ "$imports" = "KERNEL32.dll msvcrt.dll " ] || { echo "FAIL: unexpected imports"; exit 1; }

$objdump -h "$exe" | grep -q ' \.rsrc ' || { echo "FAIL: no resource section"; exit 1; }
rsrc=$(mktemp)
trap 'rm -f "$rsrc"' EXIT
i686-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$rsrc"
grep -a -q 'requestedExecutionLevel level="asInvoker"' "$rsrc" || { echo "FAIL: no asInvoker manifest"; exit 1; }
echo "manifest: asInvoker"

exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' | sort | tr '\n' ' ')
echo "simulator exports: $exports"
[ "$exports" = "Inp32 IsInpOutDriverOpen Out32 " ] || { echo "FAIL: simulator exports"; exit 1; }
