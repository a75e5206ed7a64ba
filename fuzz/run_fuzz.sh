#!/bin/sh
# The bounded fuzz run of the test suite, on a copy of the seeds in the
# build tree so that the checked-in seeds stay as they are.  Crash files go
# to an artifacts folder beside it and are kept; on a failure each new one
# is named and shown as the input it stands for, after libFuzzer's own
# report and the sanitizer's, which go to standard error untouched.
#   run_fuzz.sh FUZZER SECONDS SEEDS WORK
# UARTMODE_FUZZ_SECONDS in the environment overrides SECONDS.
set -u
fuzzer=$1
seconds=${UARTMODE_FUZZ_SECONDS:-$2}
seeds=$3
work=$4

case "$seconds" in
  '' | 0 | *[!0-9]*)
    # libFuzzer takes 0 as no limit at all.
    echo "fuzz: the run's length must be a whole number of seconds from 1, not '$seconds'" >&2
    exit 1
    ;;
esac
seed_count=$(find "$seeds" -type f | wc -l)
if [ "$seed_count" -eq 0 ]; then
  echo "fuzz: no seeds in $seeds" >&2
  exit 1
fi
rm -rf "$work/corpus"
mkdir -p "$work/corpus" "$work/artifacts" || exit 1
stamp=$work/started
: >"$stamp" || exit 1

"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" \
  >"$work/fuzz.log" 2>&1
status=$?
cat "$work/fuzz.log"

if [ "$status" -ne 0 ]; then
  crashes=$(find "$work/artifacts" -type f -newer "$stamp")
  if [ -z "$crashes" ]; then
    echo "fuzz: the fuzzer failed with status $status and left no crash file" >&2
  fi
  for crash in $crashes; do
    echo "fuzz: crash file $crash" >&2
    UARTMODE_FUZZ_DESCRIBE=1 "$fuzzer" "$crash" 2>&1 | grep '^input: ' | head -n 1 >&2
    od -An -c "$crash" | head -n 20 >&2
  done
  exit 1
fi

# A run that executed nothing, not even the seeds, checked nothing.
runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)$/\1/p' "$work/fuzz.log")
if [ -z "$runs" ] || [ "$runs" -lt "$seed_count" ]; then
  echo "fuzz: ${runs:-no} executions reported for $seed_count seeds" >&2
  exit 1
fi
