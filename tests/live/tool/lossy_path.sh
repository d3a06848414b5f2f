#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# outbound_live over a lossy path: inside network and process namespaces
# of its own, against one dnsmasq started there, with nftables dropping datagrams each
# way and duplicating some replies.
#
#   lossy_path.sh OUTBOUND_LIVE SERVERS_SH UDP_SILENT DIR
#
# Exits 0 when the run holds, 1 when it does not, and 77 (a skip) when the
# machine cannot make the namespace or the rules; LOSSY_PATH_REQUIRED=1
# makes that a failure too.
#
# The model. Every datagram is dropped with probability p on arrival (an
# input hook: a drop on the way out would make the send fail with EPERM,
# which real loss does not), queries on arrival at the server, replies on
# arrival back at the program, each by a fresh random draw. One try (a
# query and its reply) gets through with probability (1-p)^2. A serviced
# query makes two tries, the query and one retransmission after half the
# timeout, with the same ID on the same socket, and takes the first reply
# to either until the timeout; dnsmasq answers each query it receives on
# its own, so the two tries are independent and a serviced query is
# answered with probability
#   P = 1 - (1 - (1-p)^2)^2.
# Replies that survive the drop are then duplicated with probability d;
# the copy arrives after the original and changes nothing about whether a
# reply got through, since it is only made of one that did (it is a late
# datagram for a closed or reused socket). One server, asked by each query
# state, and one query state at a time: no serviced query is shared, no
# entry withdrawn early, so each query state is one serviced query, and
# the number answered out of N is binomial(N, P). The run must lie within
# 5 sigma of N*P; and, as a check that the rules were in force, the share
# retransmitted within 5 sigma of 1 - (1-p)^2, which one try alone allows.
set -euo pipefail

p_percent=15 # loss each way
d_percent=10 # replies duplicated
queries=1000
# Long beside loopback's round trip (well under 1 ms), so that a reply
# late by a loaded machine's stall (CI's matrix saw 57 ms) still counts:
# only the loss decides what is answered.
timeout_ms=120

skip() {
    if [ "${LOSSY_PATH_REQUIRED:-0}" = 1 ]; then
        echo "lossy path: cannot run here, and LOSSY_PATH_REQUIRED=1: $*" >&2
        exit 1
    fi
    echo "lossy path: skipped: $*"
    exit 77
}

fail() {
    echo "lossy path: FAILED: $*" >&2
    exit 1
}

inside() {
    local live=$1 servers_sh=$2 silent=$3 dir=$4 server port out rc
    ip link set lo up
    nft add table ip lossy_probe 2>/dev/null ||
        skip "nftables does not work in a network namespace here (no nf_tables in the kernel?)"
    nft delete table ip lossy_probe
    # shellcheck disable=SC2064 # the paths, as they are now
    trap "$(printf '%q stop %q' "$servers_sh" "$dir/servers") >/dev/null 2>&1 || true" EXIT
    "$servers_sh" start "$dir/servers" "$silent" 1 >/dev/null ||
        fail "dnsmasq did not start inside the namespace"
    server=$(awk '$1 == "dnsmasq" { print $2; exit }' "$dir/servers/servers")
    port=${server##*:}
    # Drop first, then duplicate what is left: the drop rules see every
    # datagram, copies included.
    nft -f - <<EOF
table ip lossy {
    chain arrival {
        type filter hook input priority 0; policy accept;
        udp dport $port numgen random mod 100 < $p_percent counter drop comment "queries lost"
        udp sport $port numgen random mod 100 < $p_percent counter drop comment "replies lost"
        udp sport $port numgen random mod 100 < $d_percent counter dup to 127.0.0.1 device lo comment "replies duplicated"
    }
}
EOF
    rc=0
    # --big-share 0: every answer fits a datagram, so each query state is
    # the two UDP tries of the model and nothing more.
    out=$("$live" --server "$server" --servers-per-query 1 --concurrency 1 --big-share 0 \
        --queries $queries \
        --timeout-ms $timeout_ms --give-up-ms 10000 --seed 11 2>&1) || rc=$?
    nft list table ip lossy >"$dir/ruleset"
    printf '%s\n' "$out"
    echo "-- nftables counters"
    grep -o 'packets [0-9]* .*comment "[^"]*"' "$dir/ruleset" | sed 's/ bytes [0-9]* / /' |
        sed 's/ \(drop\|dup to 127.0.0.1 device "lo"\)//'
    [ "$rc" = 0 ] || fail "outbound_live exited $rc"

    value() { # the first number on the summary line that starts with $1
        printf '%s\n' "$out" | awk -v k="$1" 'index($0, k) == 1 {
            sub(/^[^:]*: */, ""); print $1 + 0; found = 1; exit } END { if (!found) exit 1 }' ||
            fail "no '$1' line in outbound_live's summary"
    }
    local answered failed retrans late open sockets
    answered=$(value "query states answered:")
    failed=$(value "query states failed:")
    retrans=$(printf '%s\n' "$out" | sed -n 's/^timeouts: *[0-9]* (\([0-9]*\) retransmissions).*/\1/p')
    [ -n "$retrans" ] || fail "no 'timeouts: N (M retransmissions)' line in the summary"
    late=$(value "withdrawn waiters called:")
    open=$(value "serviced queries still open:")
    sockets=$(value "sockets still open:")

    [ "$open" = 0 ] || fail "$open serviced queries still open"
    [ "$sockets" = 0 ] || fail "$sockets sockets still open"
    [ "$late" = 0 ] || fail "$late withdrawn waiters called"
    [ "$retrans" -gt 0 ] || fail "no retransmission"
    [ $((answered + failed)) = $queries ] ||
        fail "$answered answered and $failed failed of $queries query states"
    grep -o 'packets [0-9]*' "$dir/ruleset" | awk '{ print $2 }' | while read -r n; do
        [ "$n" -gt 0 ] || fail "a rule of the lossy path never applied:
$(cat "$dir/ruleset")"
    done
    echo "-- against the model (p = 0.$p_percent each way, two tries, 5 sigma)"
    awk -v n=$queries -v a="$answered" -v r="$retrans" -v pp=$p_percent '
        function check(what, k, prob,   share, sigma) {
            share = k / n; sigma = sqrt(prob * (1 - prob) / n)
            printf "%-24s %.4f  model %.4f +- %.4f (5 sigma)\n", what, share, prob, 5 * sigma
            if (share < prob - 5 * sigma || share > prob + 5 * sigma) bad = 1
        }
        BEGIN {
            p = pp / 100; one = (1 - p) ^ 2; two = 1 - (1 - one) ^ 2
            check("answered", a, two)
            check("retransmitted", r, 1 - one)
            exit bad
        }' || fail "outside the binomial bound of the model"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
    exit 0
fi

[ $# = 4 ] || { echo "usage: $0 OUTBOUND_LIVE SERVERS_SH UDP_SILENT DIR" >&2; exit 2; }
for tool in unshare ip nft dnsmasq; do
    command -v "$tool" >/dev/null ||
        skip "$tool not found (Debian: apt-get install util-linux iproute2 nftables dnsmasq-base)"
done
mkdir -p "$4"
dir=$(cd "$4" && pwd)
# Root, not root of a user namespace (unshare -rn): dnsmasq drops its
# group on start, and may not do that there.
[ "$(id -u)" = 0 ] || skip "needs root, for dnsmasq inside the namespace"
# A process namespace too: everything started in there ends when the
# script does, however it ends (a timeout kills it), by the kernel.
ns=(unshare --net --pid --fork --kill-child --mount-proc)
"${ns[@]}" true 2>/dev/null || skip "cannot make a network and process namespace ('${ns[*]}' failed)"
exec "${ns[@]}" bash "$0" --inside "$1" "$2" "$3" "$dir"
