#!/bin/sh
# Static checks: clang-format over every C and C++ file of the source tree,
# then clang-tidy and cppcheck over the files that each target's build
# compiles, as its compilation database lists them, so that the Windows
# code is analysed as 32-bit Windows code.  Needs the linux and win32 build
# directories configured.  Each list is checked for being non-empty: a
# check over no file would pass while checking nothing.
set -eu
cd "$(dirname "$0")/.."

fail() { echo "static checks: $*" >&2; exit 1; }

# Every C and C++ file of the tree, build directories left out.
tree_sources=$(find . -path ./build -prune -o -path ./debian -prune -o \
  -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print | sort)
[ -n "$tree_sources" ] || fail "no C or C++ file found in the source tree"

# The project's own files that a build compiles.  The unit tests are left
# out: GoogleTest's macros expand to code that these checks do not hold to
# the tool's rules.
compiled() {
  db=build/$1/compile_commands.json
  [ -f "$db" ] || fail "$db is missing: configure the $1 preset first"
  python3 - "$db" "$(pwd)" <<'PY'
import json, os, sys
db, root = sys.argv[1], sys.argv[2]
files = set()
for entry in json.load(open(db)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if not path.startswith("..") and not path.endswith("_test.cc"):
        files.add(path)
print("\n".join(sorted(files)))
PY
}
linux_sources=$(compiled linux)
win32_sources=$(compiled win32)
[ -n "$linux_sources" ] || fail "the linux build compiles no source"
[ -n "$win32_sources" ] || fail "the win32 build compiles no source"

count() { echo "$1" | wc -l; }

echo "clang-format: $(count "$tree_sources") files"
# shellcheck disable=SC2086
clang-format --dry-run --Werror $tree_sources </dev/null

# clang-tidy reports on standard output; its counts of warnings suppressed
# in system headers go to standard error.
echo "clang-tidy (linux): $(count "$linux_sources") files"
# shellcheck disable=SC2086
clang-tidy -p build/linux --quiet $linux_sources </dev/null 2>/dev/null
echo "clang-tidy (win32): $(count "$win32_sources") files"
# shellcheck disable=SC2086
clang-tidy -p build/win32 --quiet $win32_sources </dev/null 2>/dev/null

cppcheck_options="--enable=warning,style,performance,portability --std=c++17
  --language=c++ --error-exitcode=1 --inline-suppr --quiet -I ."
# cppcheck 2.11 and later limit the branches they follow unless told not to,
# and say so in a note that fails the run; 2.10 (Debian 12) has no such
# limit and knows no such option.
if cppcheck --help | grep -q -- '--check-level'; then
  cppcheck_options="$cppcheck_options --check-level=exhaustive"
fi
echo "cppcheck (linux): $(count "$linux_sources") files"
# shellcheck disable=SC2086
cppcheck $cppcheck_options --platform=unix64 $linux_sources </dev/null
echo "cppcheck (win32): $(count "$win32_sources") files"
# shellcheck disable=SC2086
cppcheck $cppcheck_options --platform=win32A -D_WIN32 $win32_sources </dev/null
echo "static checks: clean"
