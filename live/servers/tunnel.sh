#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the checks and benchmarks that put stunnel4 in front of a
# DNS server as the TLS terminator of DNS over TLS:
#
#   tunnel_start DIR TARGET CERT KEY [EXTRA]
#
# starts stunnel4 on a free port of 127.0.0.1 with CERT and KEY, its
# service TARGET ("connect = ADDRESS:PORT", or "exec = ..." with its
# execArgs) and EXTRA lines, its configuration and its log (at level info)
# in DIR/tunnel.conf and DIR/tunnel.log. Ports are drawn until one is free
# and the log says it is bound there, 20 at most. Sets `tunnel` to its
# pid, which the caller stops, and `port`; returns 1, with neither set, if
# no port would do. stop_pid (stop_pid.sh, sourced here too) stops it.

# shellcheck source=/dev/null # live/servers/stop_pid.sh, checked on its own
. "$(dirname "${BASH_SOURCE[0]}")/stop_pid.sh"

tunnel_start() {
    local dir=$1 target=$2 cert=$3 key=$4 extra=${5:-} p try
    for try in $(seq 20); do
        p=$((20000 + RANDOM % 30000))
        if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then continue; fi
        cat >"$dir/tunnel.conf" <<CONF
foreground = yes
pid =
debug = info
output = $dir/tunnel.log
[dot]
accept = 127.0.0.1:$p
$target
cert = $cert
key = $key
$extra
CONF
        : >"$dir/tunnel.log"
        stunnel4 "$dir/tunnel.conf" >/dev/null 2>&1 &
        tunnel=$!
        for _ in $(seq 50); do
            if grep -q "bound to 127.0.0.1:$p" "$dir/tunnel.log"; then
                # shellcheck disable=SC2034 # the caller's
                port=$p
                return 0
            fi
            pid_alive "$tunnel" || break
            sleep 0.1
        done
        stop_pid "$tunnel" || return 1
        tunnel=
        echo "try $try: port $p not bound" >&2
    done
    return 1
}
