#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Turns the benchmark's JSON output into a picture: CPU time per entry of a
# burst (link N entries, clear) against N, and per churn cycle against K,
# one line per variant, log-scaled. Takes the lowest time of the
# repetitions of each benchmark.
#
#   plot.sh [BENCH_JSON [OUT_PNG [TITLE]]]
#     defaults: build/bench/bench.json docs/bench.png
# Needs jq and gnuplot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
json=${1:-$root/build/bench/bench.json}
png=${2:-$root/docs/bench.png}
title=${3:-}
for tool in jq gnuplot; do
    command -v "$tool" >/dev/null || { echo "$0: $tool not found" >&2; exit 2; }
done
[ -r "$json" ] || { echo "$0: no benchmark output at $json (run: cmake --workflow --preset bench)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "workload variant size ns-per-item", from the best repetition. An item is
# what the benchmark counts: an entry of a burst, a churn cycle.
jq -r '
  [.benchmarks[] | select(.run_type == "iteration")]
  | group_by(.run_name)[]
  | (.[0].run_name | split("/")) as $n
  | [$n[0], $n[1], ($n[2] | tonumber), (1e9 / (map(.items_per_second) | max))]
  | @tsv' "$json" | sort -k1,1 -k2,2 -k3,3n >"$tmp/all"
[ -s "$tmp/all" ] || { echo "$0: no benchmark runs in $json" >&2; exit 1; }

# Every variant the run holds, in the order it ran them (bench/variants.h),
# but the hardened build: the ratio tables set it beside the default one.
variants=$(jq -r '[.benchmarks[] | select(.run_type == "iteration") | .run_name | split("/")[1]]
    | reduce .[] as $v ([]; if index([$v]) then . else . + [$v] end)
    | map(select(. != "outbound_hardened")) | join(" ")' "$json")
for w in burst churn; do
    for v in $variants; do
        awk -v w="$w" -v v="$v" '$1 == w && $2 == v { print $3, $4 }' "$tmp/all" >"$tmp/$w.$v"
    done
done
[ -n "$title" ] || title="$(uname -m), $(jq -r '.context.num_cpus' "$json") CPUs, $(jq -r '.context.date' "$json" | cut -c1-10)"

plots() {
    local w=$1 sep=""
    for v in $variants; do
        printf '%s"%s" using 1:2 with linespoints title "%s"' "$sep" "$tmp/$w.$v" "$v"
        sep=", "
    done
}

mkdir -p "$(dirname "$png")"
gnuplot <<GP
set terminal pngcairo size 1100,450 font "sans,10" noenhanced
set output "$png"
set multiplot layout 1,2 title "outbound list against its peers ($title)"
set logscale x 2
set logscale y 10
set grid
set key top left
set xlabel "entries linked, N"
set ylabel "ns per entry (link + clear)"
set title "burst: link N entries, then clear"
plot $(plots burst)
set xlabel "entries outstanding, K"
set ylabel "ns per cycle (withdraw one, link one)"
set title "churn"
set xrange [4:2048]
plot $(plots churn)
unset multiplot
GP
echo "wrote $png"
