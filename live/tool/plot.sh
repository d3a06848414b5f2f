#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Draws a run of outbound_live from its --json report:
#
#   plot.sh RUN.json OUT.png
#
# the latency histogram (query states answered per bucket, both axes on a
# log scale) and, when the run has interval samples (--interval), the rate
# of query states done over time beside it. Needs jq and gnuplot
# (gnuplot-nox). Prints one line and exits non-zero when it cannot.
set -euo pipefail
die() { echo "plot.sh: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: plot.sh RUN.json OUT.png"
run=$1 out=$2
for tool in jq gnuplot; do
    command -v "$tool" >/dev/null || die "needs $tool (Debian: apt-get install jq gnuplot-nox)"
done
[ -r "$run" ] || die "$run: cannot read it"
jq -e '.program == "outbound_live" and (.latency_buckets | type) == "array"' "$run" >/dev/null 2>&1 ||
    die "$run: not an outbound_live --json report"
[ "$(jq '.latency_buckets | length' "$run")" -gt 0 ] || die "$run: no query state was answered"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# bucket: lower and upper bound in ms, count
jq -r '.latency_buckets[] | "\(.lower_us / 1000) \(.upper_us / 1000) \(.count)"' "$run" >"$dir/latency"
jq -r '.interval_samples // [] | .[] | "\(.elapsed_s) \(.per_second)"' "$run" >"$dir/rate"
title=$(jq -r '"\(.query_states) query states, \(.settings.servers | length) servers, concurrency \(.settings.concurrency)"' "$run")
panels=1
[ -s "$dir/rate" ] && panels=2

{
    echo "set terminal pngcairo size $((640 * panels)),480 font ',10'"
    echo "set output '$dir/out.png'"
    [ "$panels" -eq 2 ] && echo "set multiplot layout 1,2 title \"$title\""
    echo "set title 'latency of answered query states'"
    echo "set logscale xy"
    echo "set xlabel 'latency (ms)'"
    echo "set ylabel 'query states'"
    echo "set style fill solid 0.6"
    echo "unset key"
    echo "plot '$dir/latency' using (sqrt(\$1 * \$2 + (\$1 == 0 ? 0.0005 * \$2 : 0))):3:(\$1 == 0 ? 0.0005 : \$1):2:(0.8):3 with boxxyerror notitle"
    if [ "$panels" -eq 2 ]; then
        echo "unset logscale"
        echo "set title 'query states done per second'"
        echo "set xlabel 'time since the start (s)'"
        echo "set ylabel 'per second'"
        echo "set yrange [0:*]"
        echo "plot '$dir/rate' using 1:2 with linespoints pt 7 ps 0.5"
        echo "unset multiplot"
    fi
} >"$dir/plot.gp"
gnuplot "$dir/plot.gp" 2>"$dir/err" || die "gnuplot failed: $(head -n 1 "$dir/err")"
mv "$dir/out.png" "$out" 2>"$dir/err" || die "$out: cannot write it: $(head -n 1 "$dir/err")"
