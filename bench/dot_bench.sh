#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# DNS over TLS beside plain TCP and UDP, against one local dnsmasq: query
# states per second at concurrency 64 over UDP (every answer fits a
# datagram), over TCP (--big-share 100: every answer comes over a kept TCP
# connection after a truncated UDP reply) and over TLS (--dot, through
# stunnel4 in front of the same dnsmasq's TCP, every query on kept TLS
# connections), with the TLS handshakes each run made and the share of
# them resumed.
#
#   dot_bench.sh [--quick] BUILD_DIR     (a Release build with the live example: build/bench)
#
# Starts dnsmasq and stunnel4 itself on free ports, with a CA and a
# certificate made in its own temporary directory, and stops exactly those
# by their pids when it ends. Every run is bounded in count and time.
set -euo pipefail

queries=20000
if [ "${1:-}" = "--quick" ]; then queries=1000; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--quick] BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
live=$build/live/tool/outbound_live
silent=$build/live/servers/udp_silent
for tool in stunnel4 openssl; do
    command -v $tool >/dev/null || { echo "$0: $tool not found" >&2; exit 2; }
done
[ -x "$live" ] || { echo "$0: no $live (configure with OUTBOUND_LIST_BUILD_LIVE=ON)" >&2; exit 2; }

tmp=$(mktemp -d)
tunnel=
cleanup() {
    # stop_pid: live/servers/stop_pid.sh, sourced with tunnel.sh below
    if [ -n "$tunnel" ]; then stop_pid "$tunnel" || true; fi
    "$src/live/servers/servers.sh" stop "$tmp/servers" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT
SERVERS_PARENT=$$ "$src/live/servers/servers.sh" start "$tmp/servers" "$silent" 1 >/dev/null
backend=$(awk '$1 == "dnsmasq" { print $2; exit }' "$tmp/servers/servers")

cd "$tmp"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key 2>/dev/null
openssl req -new -key server.key -out server.csr -subj /CN=dns.test 2>/dev/null
printf 'subjectAltName=DNS:dns.test\n' >ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -extfile ext \
    -out server.pem 2>/dev/null

port=
# shellcheck source=/dev/null # live/servers/tunnel.sh, checked on its own
. "$src/live/servers/tunnel.sh"
tunnel_start "$tmp" "connect = $backend" "$tmp/server.pem" "$tmp/server.key" ||
    { echo "$0: stunnel4 did not start on a free port" >&2; exit 1; }

figure() { awk -F: -v k="$1" '$1 == k { gsub(/ /, "", $2); print $2; exit }' out; }
bench() { # NAME ARGS...
    local name=$1
    shift
    timeout 300 "$live" "$@" --queries "$queries" -q 64 --timeout-ms 5000 --duration 120 >out ||
        { echo "$0: the $name run failed"; cat out; exit 1; }
    local h r
    h=$(figure "tls handshakes") r=$(figure "tls resumed")
    printf '%-4s %8s query states/s  p50 %9s  p99 %9s  handshakes %s  resumed %s\n' "$name" \
        "$(figure "query states per second")" "$(figure "latency p50")" "$(figure "latency p99")" \
        "$h" "$r"
}
echo "$queries query states at 64 in flight, one dnsmasq on loopback"
bench UDP --server "$backend" --big-share 0
bench TCP --server "$backend" --big-share 100
bench DoT --dot "127.0.0.1:$port#dns.test" --tls-ca ca.pem --big-share 0
