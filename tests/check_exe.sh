#!/bin/sh
# Checks the Windows files themselves.  uartmode.exe must run on a bare
# Windows XP SP3 or later: its header says 5.01 for the OS and the
# subsystem, keeps DYNAMIC_BASE and NX_COMPAT and carries no link time, and
# it imports exactly the functions of exe_imports.txt, all of them in XP
# SP3's kernel32.dll and msvcrt.dll; it carries its asInvoker manifest.  The
# simulator DLL must export the three entry points undecorated, with the
# same header fields.
#   check_exe.sh EXE DLL
set -eu
exe=$1 dll=$2
here=$(cd "$(dirname "$0")" && pwd)
objdump=i686-w64-mingw32-objdump
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

header() {  # FILE
  $objdump -p "$1" > "$scratch/header"
  field() { sed -n "s/^$1[[:space:]]*//p" "$scratch/header" | head -n 1; }
  os="$(field MajorOSystemVersion).$(field MinorOSystemVersion)"
  subsystem="$(field MajorSubsystemVersion).$(field MinorSubsystemVersion)"
  stamp=$(sed -n 's/^Time\/Date[[:space:]]*//p' "$scratch/header" | head -n 1)
  echo "$(basename "$1"): OS $os, subsystem $subsystem, time stamp '$stamp', $(field DllCharacteristics)"
  [ "$os" = "5.1" ] || fail "$1: OS version $os"
  [ "$subsystem" = "5.1" ] || fail "$1: subsystem version $subsystem"
  grep -q '^[[:space:]]*DYNAMIC_BASE$' "$scratch/header" || fail "$1: no DYNAMIC_BASE"
  grep -q '^[[:space:]]*NX_COMPAT$' "$scratch/header" || fail "$1: no NX_COMPAT"
  [ "$stamp" = "Thu Jan  1 00:00:00 1970" ] || fail "$1: time stamp $stamp"
}
header "$exe"
header "$dll"
$objdump -p "$dll" | grep -q '^Time/Date stamp[[:space:]]*0$' || fail "$dll: export table time stamp"

# The import table: "DLL Name: X" starts a DLL, then one line per function.
$objdump -p "$exe" | awk '
  /^[[:space:]]*DLL Name:/ { dll = $3; next }
  dll != "" && /^[[:space:]]*[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_]/ { print dll, $3; next }
  dll != "" && /^[[:space:]]*$/ { dll = "" }' | sort > "$scratch/imports"
grep -v '^#' "$here/exe_imports.txt" | sort > "$scratch/expected"
[ -s "$scratch/imports" ] || fail "no import found in $exe"
if ! cmp -s "$scratch/imports" "$scratch/expected"; then
  diff "$scratch/expected" "$scratch/imports" || true
  fail "the imports differ from exe_imports.txt"
fi
echo "imports: $(wc -l < "$scratch/imports") functions, as exe_imports.txt lists"

$objdump -h "$exe" | grep -q ' \.rsrc ' || fail "no resource section"
i686-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$scratch/rsrc"
grep -a -q 'requestedExecutionLevel level="asInvoker"' "$scratch/rsrc" || fail "no asInvoker manifest"
echo "manifest: asInvoker"

exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' | sort | tr '\n' ' ')
echo "simulator exports: $exports"
[ "$exports" = "Inp32 IsInpOutDriverOpen Out32 " ] || fail "simulator exports"
