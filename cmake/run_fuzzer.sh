#!/bin/sh
# run_fuzzer.sh <artifact folder> <fuzzer> <arguments...>
# Runs a libFuzzer target with its findings (crash-, leak-, timeout-, oom-
# inputs) written to <artifact folder>. A finding that an earlier try left
# there fails the run at once: CTest tries a failed test again, and a new
# random run that happens to pass must not hide what the first one found.
# Remove the folder once the fault is mended.
set -u
dir=$1
shift
fuzzer=$1
shift
mkdir -p "$dir" || exit 1
for found in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
  if [ -e "$found" ]; then
    echo "run_fuzzer: $found was found by an earlier run of this fuzzer: the fault is still to be mended"
    exit 1
  fi
done
# At a lower priority: a fuzzing run shares the machine with tests whose
# waits are bounded, and takes only the processor time they leave.
exec nice -n 10 "$fuzzer" -artifact_prefix="$dir/" "$@"
