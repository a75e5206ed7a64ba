#!/bin/sh
# Builds the Windows files and zip twice, from two copies of the sources in
# directories of different names, under umask 022 and 077, and requires
# uartmode.exe, uartmode-status.exe, the simulator's InpOut32.dll and the
# zip to be the same bytes.
#   check_reproducible_win32.sh SOURCE_DIR SCRATCH_DIR
set -eu
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
scratch=$(fresh_dir "$2")
version=$(sed -n 's/^project(uartmode VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
zip=uartmode-$version-win32.zip

build_one() {  # DIRECTORY UMASK
  "$here/copy_source.sh" "$src" "$scratch/$1"
  (cd "$scratch/$1" && umask "$2" &&
     cmake --preset win32 -DUARTMODE_TESTS=OFF &&
     cmake --build --preset win32 &&
     cd build/win32 && cpack -G ZIP) >"$scratch/$1.log" 2>&1 || {
    tail -n 30 "$scratch/$1.log"; fail "the build in $1 (umask $2)"; }
}
build_one first-copy 022
build_one second 077

sha() { sha256sum "$1" | cut -d' ' -f1; }
for f in uartmode.exe uartmode-status.exe simulator-not-for-hardware/InpOut32.dll "$zip"; do
  for d in first-copy second; do
    [ -f "$scratch/$d/build/win32/$f" ] || fail "the build in $d made no $f"
  done
  a=$(sha "$scratch/first-copy/build/win32/$f")
  b=$(sha "$scratch/second/build/win32/$f")
  echo "  $f: $a $b"
  [ "$a" = "$b" ] || fail "$f differs between the two builds"
done
