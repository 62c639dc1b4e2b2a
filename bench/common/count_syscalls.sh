#!/bin/sh
# System calls per operation of the benchmarks of a program that honour
# ZYL_BENCH_ITERATIONS (fixed_iterations.h): every benchmark runs N and 2N
# times under `strace -f -c`, which follows the processes it starts; the
# difference over N leaves the program's start and the benchmark's own setup
# out (not what other processes do meanwhile on their own).
#   count_syscalls.sh <program> [N] [regex of benchmark names]
set -eu
program=$1
n=${2:-500}
only=${3:-.}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
total() {
  ZYL_BENCH_ITERATIONS=$2 strace -f -c -o "$out/calls" "$program" \
    --benchmark_filter="^$1/iterations:" >/dev/null 2>&1
  awk '$NF == "total" { print $4 }' "$out/calls"
}
names=$(ZYL_BENCH_ITERATIONS=1 "$program" --benchmark_list_tests=true |
  sed 's|/iterations:.*||' | grep -E -- "$only" | sort -u)
for name in $names; do
  one=$(total "$name" "$n")
  two=$(total "$name" $((2 * n)))
  echo "$name $(( (two - one) / n )) system calls per operation"
done
