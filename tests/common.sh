# Helpers for the package checks, sourced by them.

fail() { echo "FAIL: $*"; exit 1; }

# Empties the directory, creating it when needed, and prints its full path.
fresh_dir() { rm -rf "$1" && mkdir -p "$1" && (cd "$1" && pwd); }
