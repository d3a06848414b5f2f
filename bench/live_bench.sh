#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The live example against local dnsmasq servers, measured:
#   - query states per second and latency (p50, p99) at concurrency 1, 64
#     and 256, every answer over UDP, and the serviced queries per second
#     that makes;
#   - the cost of a TCP fallback beside a UDP answer: at concurrency 64,
#     with 0, 10 and 100 percent of the query states asking a name whose
#     answer needs TCP (--big-share), side by side, as ratios to the run
#     without;
#   - beside them, in the same run against the same servers, the queries
#     per second dnsperf drives through them (one dnsperf per server, all
#     at once): the anchor for how close the component comes to what the
#     servers can take;
#   - the list's share of the program's instructions in a live run, counted
#     by callgrind: the four operations' own instructions (not the stop
#     calls they make) over the whole program's, in a run where a tenth of
#     the query states fall back to TCP.
#
#   live_bench.sh [--quick] BUILD_DIR     (a Release build with the live example: build/bench)
#
# Starts the servers itself and stops exactly those when it ends. Every run
# is bounded in count and time. --quick makes every run small, to check
# that the script still works.
set -euo pipefail

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--quick] BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
live=$build/live/tool/outbound_live
silent=$build/live/servers/udp_silent
for tool in dnsperf valgrind callgrind_annotate; do
    command -v $tool >/dev/null || { echo "$0: $tool not found" >&2; exit 2; }
done
[ -x "$live" ] || { echo "$0: no $live (configure with OUTBOUND_LIST_BUILD_LIVE=ON)" >&2; exit 2; }

if [ $quick = 1 ]; then
    queries=2000 perf_seconds=1 cg_queries=300 tcp_queries=1000
else
    queries=100000 perf_seconds=10 cg_queries=20000 tcp_queries=30000
fi

tmp=$(mktemp -d)
trap '"$src/live/servers/servers.sh" stop "$tmp/servers" >/dev/null; rm -rf "$tmp"' EXIT
"$src/live/servers/servers.sh" start "$tmp/servers" "$silent" 3 >/dev/null
mapfile -t servers < <(awk '$1 == "dnsmasq" { print $2 }' "$tmp/servers/servers")
args=()
for s in "${servers[@]}"; do args+=(--server "$s"); done

field() { awk -v k="$1" 'index($0, k) == 1 { sub(/^[^:]*: */, ""); print $1; exit }'; }

echo "== outbound_live against ${#servers[@]} dnsmasq servers, every query state asking all =="
printf '%-12s %14s %12s %12s %16s\n' concurrency "states/s" "p50 ms" "p99 ms" "serviced q/s"
best_sq=0
for c in 1 64 256; do
    out=$("$live" "${args[@]}" --queries "$queries" --concurrency "$c" --timeout-ms 2000 --give-up-ms 5000 \
        --big-share 0 --race)
    qps=$(field "query states per second" <<<"$out")
    made=$(field "serviced queries made" <<<"$out")
    sqps=$(awk -v m="$made" -v q="$qps" -v n="$queries" 'BEGIN { printf "%.0f", m * q / n }')
    printf '%-12s %14s %12s %12s %16s\n' "$c" "$qps" "$(field "latency p50" <<<"$out")" \
        "$(field "latency p99" <<<"$out")" "$sqps"
    best_sq=$(awk -v a="$best_sq" -v b="$sqps" 'BEGIN { print (b > a ? b : a) }')
done

# dnsperf: the same names and types (the question set's small names), one
# instance per server, all at once.
"$src/live/servers/question_set.sh" questions >"$tmp/names"
pids=()
i=0
for s in "${servers[@]}"; do
    host=${s%:*} port=${s##*:}
    host=${host#[}; host=${host%]}
    dnsperf -s "$host" -p "$port" -d "$tmp/names" -l "$perf_seconds" -c 1 -T 1 -q 256 \
        >"$tmp/dnsperf.$i" 2>&1 &
    pids+=($!)
    i=$((i + 1))
done
for p in "${pids[@]}"; do wait "$p"; done
perf_qps=$(cat "$tmp"/dnsperf.* | awk '/Queries per second/ { s += $4 } END { printf "%.0f", s }')
echo
echo "dnsperf, ${#servers[@]} instances at once for ${perf_seconds} s: $perf_qps queries per second"
awk -v a="$best_sq" -v b="$perf_qps" \
    'BEGIN { printf "outbound_live at its best over dnsperf: %.2fx the serviced queries per second\n", a / b }'

# A TCP fallback beside a UDP answer: the same run with a share of the
# query states asking big names, whose UDP reply comes back truncated.
echo
echo "== TCP fallbacks: $tcp_queries query states at concurrency 64, each asking all servers =="
printf '%-10s %10s %10s %10s %10s %10s %12s %12s\n' "big share" "states/s" "p50 ms" "p90 ms" \
    "p99 ms" "fallbacks" "states/s x" "p50 x"
base_qps=0 base_p50=0
for share in 0 10 100; do
    out=$("$live" "${args[@]}" --queries "$tcp_queries" --concurrency 64 --timeout-ms 2000 \
        --give-up-ms 5000 --big-share "$share" --race)
    grep -q '^tcp replies:' <<<"$out" || { echo "$0: outbound_live printed no tcp replies line" >&2; exit 1; }
    qps=$(field "query states per second" <<<"$out")
    p50=$(field "latency p50" <<<"$out")
    if [ "$share" = 0 ]; then base_qps=$qps base_p50=$p50; fi
    printf '%-10s %10s %10s %10s %10s %10s %12s %12s\n' "$share%" "$qps" "$p50" \
        "$(field "latency p90" <<<"$out")" "$(field "latency p99" <<<"$out")" \
        "$(field "tcp fallbacks" <<<"$out")" \
        "$(awk -v a="$qps" -v b="$base_qps" 'BEGIN { printf "%.2f", a / b }')" \
        "$(awk -v a="$p50" -v b="$base_p50" 'BEGIN { printf "%.2f", a / b }')"
done

# The list's own instructions in a whole live run.
valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" "$live" "${args[@]}" \
    --queries "$cg_queries" --concurrency 64 --timeout-ms 5000 --give-up-ms 20000 --big-share 10 --race \
    >"$tmp/cg.stdout" 2>"$tmp/cg.stderr" || { cat "$tmp/cg.stderr" "$tmp/cg.stdout" >&2; exit 1; }
callgrind_annotate --threshold=100 "$tmp/cg.out" >"$tmp/cg.txt" 2>/dev/null
awk '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    /outbound_list_[a-z]+([^a-z_]|$)/ {
        gsub(",", "", $1); n = $0; sub(/.*outbound_list_/, "", n); sub(/[^a-z_].*/, "", n)
        own[n] += $1; list += $1
    }
    END {
        printf "\ncallgrind, a live run of '"$cg_queries"' query states at concurrency 64, a tenth asking big names:\n"
        for (k in own) printf "  outbound_list_%-7s %12d instructions\n", k, own[k]
        printf "  the list, all its operations: %d of %d instructions, %.4f%%\n", list, total, 100 * list / total
    }' "$tmp/cg.txt"
echo "  tcp fallbacks in that run: $(field "tcp fallbacks" <"$tmp/cg.stdout")"
