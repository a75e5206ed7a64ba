#!/bin/sh
# Checks the Windows files themselves.  uartmode.exe and uartmode-status.exe
# must each run on a bare
# Windows XP SP3 or later: its header says 5.01 for the OS and the
# subsystem, keeps DYNAMIC_BASE and NX_COMPAT and carries no link time, it
# imports from kernel32.dll and msvcrt.dll alone and only functions that
# xp_sp3_exports.txt lists, and it carries its asInvoker manifest.  The
# simulator DLL, which the zip ships too, must export the three entry
# points and its marker undecorated, with the same header fields and the
# same rule for its imports.
#   check_exe.sh DLL EXE...
set -eu
export LC_ALL=C
dll=$1
shift
[ $# -gt 0 ] || { echo "FAIL: no exe to check"; exit 1; }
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
for exe in "$@"; do header "$exe"; done
header "$dll"
$objdump -p "$dll" | grep -q '^Time/Date stamp[[:space:]]*0$' || fail "$dll: export table time stamp"

# The allow-list, as "DLL function" lines.  Its evidence that can be
# checked here is: a crt20 or crt40 function must have an import member in
# MinGW-w64's import library for msvcrt20.dll or msvcrt40.dll.
allowed=$here/xp_sp3_exports.txt
sed 's/#.*//' "$allowed" | awk 'NF { print $1, $2 }' | sort > "$scratch/allowed"
[ -s "$scratch/allowed" ] || fail "$allowed lists no function"
bad=$(awk '!/^#/ && NF && !(NF == 4 && ($1 == "KERNEL32.DLL" || $1 == "MSVCRT.DLL") &&
  $3 == "#" && $4 ~ /^(doc|doc-sp1|crt20|crt40|crt-os)$/)' "$allowed")
[ -z "$bad" ] || fail "$allowed: a line without DLL, function and evidence: $bad"
mingw_lib=$(dirname "$(command -v i686-w64-mingw32-gcc)")/../i686-w64-mingw32/lib
for crt in 20 40; do
  library=$mingw_lib/libmsvcrt$crt.a
  [ -f "$library" ] || fail "no $library to check the crt$crt lines against"
  nm "$library" | sed -n 's/^.* I __imp__//p' | sort -u > "$scratch/crt$crt"
  awk -v tag="crt$crt" '$3 == "#" && $4 == tag { print $2 }' "$allowed" |
    while read -r function; do
      grep -qx "$function" "$scratch/crt$crt" ||
        fail "$allowed: $function is no export of msvcrt$crt.dll"
    done
done

# The import table: "DLL Name: X" starts a DLL, then a line of column
# heads, then one line per function.  Where the columns are is read from
# the heads, since binutils releases differ: 2.40 has "Hint/Ord" and
# "Member-Name" ("8214  136  CloseHandle"), 2.44 "Ordinal", "Hint" and
# "Member-Name" ("00008120  <none>  008f  CloseHandle").  A function is
# imported by name when its row has a numeric hint, no ordinal and a name,
# and binds to nothing; any other row, such as an import by ordinal, is
# kept as it is, to fail below.
imports() {  # FILE
  $objdump -p "$1" | awk '
    /^[[:space:]]*DLL Name:/ { dll = toupper($3); name = 0; hint = 0; ordinal = 0; next }
    dll != "" && /^[[:space:]]*vma:/ {
      for (i = 2; i <= NF; i++) {
        if ($i == "Member-Name") name = i
        else if ($i == "Hint" || $i == "Hint/Ord") hint = i
        else if ($i == "Ordinal") ordinal = i
      }
      next
    }
    dll != "" && /^[[:space:]]*$/ { dll = ""; next }
    dll != "" && name && hint && NF == name && $1 ~ /^[0-9a-f]+$/ &&
      $hint ~ /^[0-9a-f]+$/ && (!ordinal || $ordinal == "<none>") &&
      $name ~ /^[A-Za-z_][A-Za-z0-9_]*$/ { print dll, $name; next }
    dll != "" { print dll, "unreadable:", $0 }' | sort
}
check_imports() {  # FILE
  imports "$1" > "$scratch/imports"
  [ -s "$scratch/imports" ] || fail "no import found in $1"
  # The data directory's entry 13, the delay-load table, must be empty.
  delay=$($objdump -p "$1" | awk '$1 == "Entry" && $2 == "d" { print $3 $4 }')
  [ "$delay" = "0000000000000000" ] ||
    fail "$1 has delay-loaded imports ($delay), which this check does not read"
  others=$(awk '$1 != "KERNEL32.DLL" && $1 != "MSVCRT.DLL" { print $1 }' \
    "$scratch/imports" | sort -u | tr '\n' ' ')
  [ -z "$others" ] || fail "$1 imports from ${others% }; only KERNEL32.DLL and MSVCRT.DLL may be"
  comm -23 "$scratch/imports" "$scratch/allowed" > "$scratch/unlisted"
  if [ -s "$scratch/unlisted" ]; then
    sed 's/^/  /' "$scratch/unlisted"
    fail "$1 imports functions that xp_sp3_exports.txt does not list"
  fi
  echo "$(basename "$1"): $(wc -l < "$scratch/imports") imports, all in xp_sp3_exports.txt"
}
for exe in "$@"; do check_imports "$exe"; done
check_imports "$dll"

for exe in "$@"; do
  $objdump -h "$exe" | grep -q ' \.rsrc ' || fail "$exe: no resource section"
  i686-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$scratch/rsrc"
  grep -a -q 'requestedExecutionLevel level="asInvoker"' "$scratch/rsrc" ||
    fail "$exe: no asInvoker manifest"
  echo "$(basename "$exe") manifest: asInvoker"
done

exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' | sort | tr '\n' ' ')
echo "simulator exports: $exports"
[ "$exports" = "Inp32 IsInpOutDriverOpen Out32 UartmodeSimulator " ] || fail "simulator exports"
