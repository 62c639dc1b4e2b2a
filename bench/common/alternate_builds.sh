#!/bin/sh
# Two builds of one benchmark program side by side: the benchmarks that the
# regex names run in program A, then in program B, round after round, so
# that both see the same load; prints each round's real times and the median
# of the B/A ratios of the rounds (per benchmark).
#   alternate_builds.sh <program A> <program B> <regex> [rounds] [min time s]
set -eu
a=$1
b=$2
only=$3
rounds=${4:-7}
min_time=${5:-1}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run() {
  "$1" --benchmark_filter="$only" --benchmark_min_time="$min_time" 2>/dev/null |
    awk -v side="$2" -v round="$3" '$1 ~ /^BM_/ && $3 == "ns" { print round, side, $1, $2 }'
}
i=1
while [ "$i" -le "$rounds" ]; do
  run "$a" A "$i" >>"$out"
  run "$b" B "$i" >>"$out"
  i=$((i + 1))
done
awk '
  { t[$1 SUBSEP $2 SUBSEP $3] = $4; names[$3] = 1; if ($1 > n) n = $1 }
  END {
    for (name in names) {
      m = 0
      for (r = 1; r <= n; ++r) {
        ka = r SUBSEP "A" SUBSEP name; kb = r SUBSEP "B" SUBSEP name
        if ((ka in t) && (kb in t) && t[ka] > 0) {
          printf "%s round %d: A %.0f ns, B %.0f ns\n", name, r, t[ka], t[kb]
          ratio[++m] = t[kb] / t[ka]
        }
      }
      # median of the ratios (insertion sort: a handful of rounds)
      for (x = 2; x <= m; ++x) { v = ratio[x]; for (y = x - 1; y >= 1 && ratio[y] > v; --y) ratio[y + 1] = ratio[y]; ratio[y + 1] = v }
      med = m == 0 ? 0 : (m % 2 ? ratio[(m + 1) / 2] : (ratio[m / 2] + ratio[m / 2 + 1]) / 2)
      printf "%s median B/A %.3f over %d rounds\n", name, med, m
    }
  }' "$out"
