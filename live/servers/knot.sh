#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the checks and benchmarks that ask Knot DNS (knotd) the
# question set's names (question_set.sh, which gives dnsmasq the same in
# servers.sh):
#
#   knot_start DIR ADDRESSES SERVER EXTRA TEMPLATE ANSWERS [WRAPPER...]
#
# writes the zone (its apex, a probe name, then the question set's
# records) and a configuration into DIR, and starts knotd on a free port
# of the loopback addresses 127.0.0.1 to 127.0.0.ADDRESSES, under the
# command WRAPPER if one is given (taskset, say). SERVER holds the lines
# of the configuration's server section beyond its paths and addresses
# (its workers), EXTRA whole sections before the template (a module's),
# TEMPLATE the lines of the template beyond the zone file's (a global
# module); each line indented as knot.conf wants it, or empty. ANSWERS is
# a command that, given ADDRESS:PORT, is true once the server answers
# there: every address must, within 10 s. Ports are drawn until one does,
# 10 at most. Sets `knot` to knotd's pid, which the caller stops with
# stop_pid (stop_pid.sh, sourced here too), and `knot_servers` to the
# addresses with the port; returns 1, the cause in DIR/knotd.out
# and DIR/knot.log, if no port would do (`knot` then empty, unless a
# knotd outlived its stop: the caller's clean-up tries again).

# shellcheck source=/dev/null # live/servers/stop_pid.sh, checked on its own
. "$(dirname "${BASH_SOURCE[0]}")/stop_pid.sh"

knot_start() {
    local dir=$1 addresses=$2 server=$3 extra=$4 template=$5 answers=$6 p try i s listen up
    shift 6
    local question_set zone z
    question_set=$(dirname "${BASH_SOURCE[0]}")/question_set.sh
    zone=$("$question_set" get zone)
    z=$zone.
    {
        echo "\$TTL 3600"
        echo "$z SOA ns.$z hostmaster.$z 1 3600 900 604800 60"
        echo "$z NS ns.$z"
        echo "ns.$z A 127.0.0.1"
        echo "probe.$z A 127.0.0.1"
        "$question_set" zone
    } >"$dir/$zone.zone"
    for try in $(seq 10); do
        p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        knot_servers=()
        listen=
        for i in $(seq "$addresses"); do
            knot_servers+=("127.0.0.$i:$p")
            listen+="${listen:+, }127.0.0.$i@$p"
        done
        cat >"$dir/knot.conf" <<CONF
server:
    rundir: $dir
    pidfile: $dir/knot.pid
$server
    listen: [ $listen ]
database:
    storage: $dir/db
control:
    listen: $dir/knot.sock
log:
  - target: $dir/knot.log
    any: warning
$extra
template:
  - id: default
    storage: $dir
    file: "%s.zone"
    journal-content: none
    zonefile-sync: -1
    semantic-checks: off
$template
zone:
  - domain: $zone
CONF
        "$@" knotd -c "$dir/knot.conf" </dev/null >>"$dir/knotd.out" 2>&1 &
        knot=$!
        up=0
        for _ in $(seq 100); do
            pid_alive "$knot" || break
            if "$answers" "${knot_servers[0]}"; then
                up=1
                break
            fi
            sleep 0.1
        done
        if [ $up = 1 ]; then
            # every address: a port taken on one of them shows here
            for s in "${knot_servers[@]}"; do "$answers" "$s" || { up=0; break; }; done
        fi
        [ $up = 1 ] && return 0
        echo "knot_start: knotd on port $p did not answer on every address (try $try)" >&2
        stop_pid "$knot" || return 1
    done
    knot=''
    knot_servers=()
    return 1
}
