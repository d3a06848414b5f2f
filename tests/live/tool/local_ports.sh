#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# outbound_live out of local ports: inside network and process namespaces
# of its own, whose ephemeral port range is narrowed to 16 ports, against
# a silent UDP server started there (udp_silent), with more query states
# in flight than ports. Once the range is spent the program must stop as
# it does out of descriptors: no new query state, those in flight ended,
# one line on stderr naming the cause, nothing left open, exit status 3,
# and the cause counted on its own summary line. Then the same with two
# loops (--threads 2), only one of which runs out: neither may start a new
# query state after it has, and the exit status and the line come once.
# Both with --udp-sockets fresh and renewed.
#
#   local_ports.sh OUTBOUND_LIVE UDP_SILENT
#
# Exits 0 when that holds, 1 when it does not, and 77 (a skip) when the
# machine cannot make the namespace; LOCAL_PORTS_REQUIRED=1 makes that a
# failure too.
set -euo pipefail
# shellcheck source=/dev/null # live/servers/stop_pid.sh, checked on its own
. "$(dirname "$0")/../../../live/servers/stop_pid.sh"

skip() {
    if [ "${LOCAL_PORTS_REQUIRED:-0}" = 1 ]; then
        echo "local ports: cannot run here, and LOCAL_PORTS_REQUIRED=1: $*" >&2
        exit 1
    fi
    echo "local ports: skipped: $*"
    exit 77
}

fail() {
    echo "local ports: FAILED: $*" >&2
    exit 1
}

# one_run LIVE PORT DIR OPTION...: a run out of ports against the silent
# server on PORT, checked; its summary left in `out`.
one_run() {
    local live=$1 port=$2 dir=$3 rc err
    shift 3
    rc=0
    "$live" --server "127.0.0.1:$port" --big-share 0 --give-up-ms 2000 --seed 7 "$@" \
        >"$dir/out" 2>"$dir/err" || rc=$?
    out=$(cat "$dir/out")
    err=$(cat "$dir/err")
    printf '%s\n' "$out"
    [ "$rc" = 3 ] || fail "outbound_live $*: exited $rc, not 3; stderr: $err"
    if [ "$(printf '%s\n' "$err" | wc -l)" != 1 ] ||
        ! grep -Eq '^outbound_live: stopped, out of local ports: E[A-Z]+ ' <<<"$err"; then
        fail "outbound_live $*: not one line on stderr naming the local ports: $err"
    fi
    grep -Eq '^  out of local ports: +[1-9][0-9]*$' <<<"$out" ||
        fail "outbound_live $*: no count of 'out of local ports' in the summary"
    grep -Eq '^query states not started: +[1-9][0-9]*$' <<<"$out" ||
        fail "outbound_live $*: query states went on starting"
    grep -Eq '^serviced queries still open: +0$' <<<"$out" ||
        fail "outbound_live $*: serviced queries left open"
    grep -Eq '^sockets still open: +0$' <<<"$out" ||
        fail "outbound_live $*: sockets left open"
    if grep -q FAILED <<<"$out"; then
        fail "outbound_live $* broke its contract"
    fi
}

inside() {
    local live=$1 silent=$2 port i not_started
    ip link set lo up
    dir=$(mktemp -d) server=
    # Stopped by its pid and waited for, though the namespace's end would
    # end it too.
    trap 'if [ -n "$server" ]; then stop_pid "$server" || true; fi; rm -rf "$dir"' EXIT
    # The server first, on a port of the range as it was, then the range
    # narrowed for the program. Its output file made first, so that the
    # loop reading it cannot outrun the background redirection.
    : >"$dir/silent"
    "$silent" 127.0.0.1 60 >"$dir/silent" &
    server=$!
    for i in $(seq 100); do
        port=$(awk '$1 == "silent" { print $2 }' "$dir/silent")
        [ -n "$port" ] && break
        [ "$i" = 100 ] && fail "udp_silent did not start"
        sleep 0.05
    done
    echo "40000 40015" >/proc/sys/net/ipv4/ip_local_port_range ||
        skip "cannot set net.ipv4.ip_local_port_range in the namespace"
    # Each with a socket a query and with sockets renewed between them.
    for mode in fresh renewed; do
        one_run "$live" "$port" "$dir" --udp-sockets $mode --queries 1000 --concurrency 64 --timeout-ms 300
        # Two loops, 17 in flight between them, one more than the range: one
        # loop runs out, and the other, which could go on within the ports
        # left, must not start another query state either.
        one_run "$live" "$port" "$dir" --udp-sockets $mode --queries 200 --concurrency 17 --timeout-ms 50 \
            --threads 2
        not_started=$(printf '%s\n' "$out" | awk '/^query states not started:/ { print $NF }')
        [ "$not_started" -ge $((200 - 2 * 17)) ] ||
            fail "--udp-sockets $mode --threads 2: $not_started query states not started of 200, not at least 166: the loop that did not run out went on starting them"
    done
    echo "local ports: held"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
    exit 0
fi

[ $# = 2 ] || { echo "usage: $0 OUTBOUND_LIVE UDP_SILENT" >&2; exit 2; }
for tool in unshare ip; do
    command -v "$tool" >/dev/null ||
        skip "$tool not found (Debian: apt-get install util-linux iproute2)"
done
[ "$(id -u)" = 0 ] || skip "needs root, to set the port range inside the namespace"
# A process namespace too: udp_silent ends when the script does, however
# it ends (a timeout kills it), by the kernel.
ns=(unshare --net --pid --fork --kill-child --mount-proc)
"${ns[@]}" true 2>/dev/null || skip "cannot make a network and process namespace ('${ns[*]}' failed)"
exec "${ns[@]}" bash "$0" --inside "$1" "$2"
