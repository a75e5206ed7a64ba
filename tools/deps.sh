#!/bin/sh
# Makes sure that every package in tools/packages.txt is installed, and
# that the ones marked "download" are in build/downloads.  As root it
# installs what is missing with apt-get; as anyone else it prints the one
# command that would, and fails.
#   deps.sh        everything the tests need
#   deps.sh try    only what tools/try.sh needs (the packages marked "try")
set -eu
cd "$(dirname "$0")/.."
only_try=false
case "${1:-}" in
  "") ;;
  try) only_try=true ;;
  *) echo "usage: deps.sh [try]" >&2; exit 2 ;;
esac

command -v dpkg-query >/dev/null 2>&1 || {
  echo "deps: no dpkg-query here; the build and tests need Debian 12 or 13 and the packages in tools/packages.txt" >&2
  exit 1
}

list=$(sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d' tools/packages.txt)
if $only_try; then
  packages=$(echo "$list" | awk 'NF == 2 && $2 == "try" { print $1 }')
  downloads=""
else
  packages=$(echo "$list" | awk 'NF == 1 || (NF == 2 && $2 == "try") { print $1 }')
  downloads=$(echo "$list" | awk 'NF == 2 && $2 == "download" { print $1 }')
fi
odd=$(echo "$list" | awk 'NF > 2 || (NF == 2 && $2 != "download" && $2 != "try")')
[ -z "$odd" ] || { echo "deps: tools/packages.txt: cannot read: $odd" >&2; exit 1; }
[ -n "$packages" ] || { echo "deps: tools/packages.txt lists no package" >&2; exit 1; }

missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing="$missing $p"
done

# A download is a package that names, through its Depends, the versioned
# package to fetch, as linux-image-amd64 names the current kernel.
fetch() {
  apt-cache depends "$1" 2>/dev/null | awk '/^ *Depends:/ { print $2; exit }'
}
fetch_downloads() {
  [ -n "$downloads" ] || return 0
  mkdir -p build/downloads
  for d in $downloads; do
    target=$(fetch "$d")
    if [ -z "$target" ]; then
      echo "deps: apt knows no package $d: run apt-get update as root" >&2
      return 1
    fi
    if ! ls "build/downloads/${target}_"*.deb >/dev/null 2>&1; then
      echo "deps: downloading $target (for $d) into build/downloads"
      (cd build/downloads && apt-get download -q "$target" 2>&1 |
         grep -v "^W: Download is performed unsandboxed") || true
      ls "build/downloads/${target}_"*.deb >/dev/null 2>&1 || {
        echo "deps: could not download $target" >&2; return 1; }
    fi
  done
}

if [ -z "$missing" ]; then
  fetch_downloads && exit 0
  # The package lists may be missing or stale: as root, refresh them.
  [ "$(id -u)" -eq 0 ] || exit 1
  apt-get update
  fetch_downloads
  exit
fi

needs_i386=false
case "$missing" in *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || needs_i386=true ;; esac

if [ "$(id -u)" -ne 0 ]; then
  {
    echo "deps: missing packages:$missing"
    echo "deps: installing them needs root; as root, run:"
    if $needs_i386; then
      echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y --no-install-recommends$missing"
    else
      echo "  apt-get update && apt-get install -y --no-install-recommends$missing"
    fi
  } >&2
  exit 1
fi

echo "deps: installing$missing"
if $needs_i386; then dpkg --add-architecture i386; fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
fetch_downloads
