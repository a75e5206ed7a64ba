#!/bin/sh
# Copies the source tree, without its build directories and git metadata,
# to a new directory, as a source tarball would unpack.
#   copy_source.sh SOURCE_DIR DESTINATION
set -eu
src=$1 dest=$2
mkdir -p "$dest"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$dest" -xf -
[ -f "$dest/CMakeLists.txt" ] || { echo "copy_source: nothing copied from $src" >&2; exit 1; }
