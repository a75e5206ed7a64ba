#!/bin/sh
# Makes sure that every package in tools/packages.txt is installed.  As root
# it installs what is missing with apt-get; as anyone else it prints the one
# command that would, and fails.
set -eu
cd "$(dirname "$0")/.."

command -v dpkg-query >/dev/null 2>&1 || {
  echo "deps: no dpkg-query here; the build and tests need Debian 12 and the packages in tools/packages.txt" >&2
  exit 1
}

packages=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' tools/packages.txt)
[ -n "$packages" ] || { echo "deps: tools/packages.txt lists no package" >&2; exit 1; }

missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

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
