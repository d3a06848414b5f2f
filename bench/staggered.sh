#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Staggered asks against a fast and a slow server, measured: one dnsmasq
# of servers.sh (fast) and udp_delay in front of it answering DELAY_MS
# late (slow), each query state asking both (-k 2), every name asked
# once (a --names file of distinct names under the zone, so that no
# serviced query is shared and a server's serviced queries are the query
# states that reached it). Three runs side by side:
#   staggered  the default: the fast one first, the slow one only after
#              the fast one's timeout, or as the first ask of the share
#              drawn to explore;
#   race       --race: both at once;
#   closed     staggered again with the fast one's port closed (the
#              closed port of udp_silent in its place): every query state
#              answered by the slow one.
# For each: the query states answered, those that reached the slow one
# (its serviced queries) as a share of all, each server's smoothed round
# trip and timeout, and the latency.
#
#   staggered.sh [--quick] BUILD_DIR [DELAY_MS]   (DELAY_MS default 40)
#
# Starts the servers itself and stops exactly those when it ends; every
# run is bounded in count and time. --quick makes the runs small.
set -euo pipefail

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then echo "usage: $0 [--quick] BUILD_DIR [DELAY_MS]" >&2; exit 2; fi
build=$(cd "$1" && pwd)
delay=${2:-40}
src=$(cd "$(dirname "$0")/.." && pwd)
live=$build/live/tool/outbound_live
silent=$build/live/servers/udp_silent
relay=$build/live/servers/udp_delay
for exe in "$live" "$silent" "$relay"; do
    [ -x "$exe" ] || { echo "$0: no $exe (configure with OUTBOUND_LIST_BUILD_LIVE=ON)" >&2; exit 2; }
done
queries=3000
[ $quick = 1 ] && queries=300

# shellcheck source=/dev/null # live/servers/stop_pid.sh, checked on its own
. "$src/live/servers/stop_pid.sh"
tmp=$(mktemp -d)
relay_pid=""
cleanup() {
    if [ -n "$relay_pid" ]; then stop_pid "$relay_pid"; fi
    "$src/live/servers/servers.sh" stop "$tmp/servers" >/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
"$src/live/servers/servers.sh" start "$tmp/servers" "$silent" 1 >/dev/null
fast=$(awk '$1 == "dnsmasq" { print $2; exit }' "$tmp/servers/servers")
closed=$(awk '$1 == "closed" { print $2; exit }' "$tmp/servers/servers")
"$relay" "${fast##*:}" "$delay" 600 >"$tmp/relay" &
relay_pid=$!
for _ in $(seq 50); do
    [ -s "$tmp/relay" ] && break
    sleep 0.1
done
[ -s "$tmp/relay" ] || { echo "$0: udp_delay did not start" >&2; exit 1; }
slow=127.0.0.1:$(awk '$1 == "delay" { print $2 }' "$tmp/relay")

zone=$("$src/live/servers/question_set.sh" get zone)
for i in $(seq 0 $((queries - 1))); do echo "s$i.$zone A"; done >"$tmp/names"

field() { awk -v k="$1" 'index($0, k) == 1 { sub(/^[^:]*: */, ""); print $1; exit }'; }
server() { # the figures of a server's line: serviced, srtt, timeout
    awk -v s="server $1:" 'index($0, s) == 1 {
        sub(/^[^:]*:[0-9]+: */, ""); n = split($0, f, ", ")
        split(f[1], a, " "); split(f[5], b, " "); split(f[6], c, " ")
        print a[1], b[1], c[1]; exit }'
}

echo "== $queries query states, each asking a fast server and one $delay ms slower (-k 2) =="
printf '%-10s %9s %11s %7s %11s %11s %9s %9s %9s\n' run answered "reach slow" share \
    "fast srtt" "slow srtt" "p50 ms" "p90 ms" "p99 ms"
for run in staggered race closed; do
    first=$fast extra=()
    [ $run = race ] && extra=(--race)
    [ $run = closed ] && first=$closed
    out=$("$live" --server "$first" --server "$slow" -k 2 --names "$tmp/names" --queries "$queries" \
        --timeout-ms 1000 --give-up-ms 3000 "${extra[@]}")
    read -r reached slow_srtt _ < <(server "$slow" <<<"$out")
    read -r _ fast_srtt _ < <(server "$first" <<<"$out")
    printf '%-10s %9s %11s %6.1f%% %11s %11s %9s %9s %9s\n' "$run" \
        "$(field "query states answered" <<<"$out")" "$reached" \
        "$(awk -v r="$reached" -v n="$queries" 'BEGIN { print 100 * r / n }')" \
        "$fast_srtt" "$slow_srtt" "$(field "latency p50" <<<"$out")" \
        "$(field "latency p90" <<<"$out")" "$(field "latency p99" <<<"$out")"
done
