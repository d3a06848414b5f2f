#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Starts and stops the DNS servers the live example runs against, all on
# loopback:
#
#   servers.sh start DIR UDP_SILENT [COUNT [ZONE]]
#   servers.sh stop DIR
#
# start runs COUNT dnsmasq instances (default 3; the third on [::1] when
# the machine has it), each answering every name under ZONE (default the
# question set's zone, question_set.conf beside this script) with an A and
# an AAAA record, over UDP and TCP on free ports it picks; it waits until
# each one answers over both. The question set's big names under ZONE
# (big0, big1, ..., as many as outbound_live asks) have its big_records A
# and as many AAAA records each instead, an answer larger than the UDP
# payload queries advertise, so a UDP reply to them comes back truncated
# (TC) and the whole one comes over TCP (each dnsmasq serves up to 100 TCP
# connections at once, a process each). question_set.sh writes the
# records.
# Beside them, UDP_SILENT (built with the example) holds a silent port
# (bound, never answers) and names a closed one. It writes into DIR:
#   servers   one line per port: "dnsmasq ADDR:PORT", "silent ..", "closed .."
#   args      the same as --server options for outbound_live
#   pids      the process ids it started, one a line
#   records.conf  the question set's records, each dnsmasq's configuration
#             file (read before it gives up root, so DIR may be private)
# and prints the args. stop ends exactly those processes, by their ids,
# after checking that each still is the one started for DIR, and renames
# pids to pids.ended for the record.
#
# The servers also end by themselves: start leaves a watcher (its id in
# DIR/watcher.pid, its log in DIR/watcher.log) that ends them the same way
# once the process that ran start is gone (under ctest, ctest itself, so
# that a run stopped before its cleanup leaves nothing behind), or after
# SERVERS_MAX_SECONDS (default 3600, at most 86400) at the latest. SERVERS_PARENT=PID
# ties them to another process than the caller.
set -euo pipefail
# Debian installs the servers in /usr/sbin, which a user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin

usage() { echo "usage: $0 start DIR UDP_SILENT [COUNT [ZONE]] | stop DIR" >&2; exit 2; }

# True when pid is a process this script started for dir: its command
# line names dir (every process here is given a path inside it).
ours() { [ -r "/proc/$1/cmdline" ] && grep -qF -- "$2/" <<<"$(tr '\0' ' ' <"/proc/$1/cmdline")"; }

# Sends SIGNAL to each process of dir's pids file that is still ours, and
# waits 5 s at most until none is; true once none is.
signal_all() {
    local dir=$1 signal=$2 pid left
    while read -r pid; do
        if ours "$pid" "$dir"; then kill -"$signal" "$pid" 2>/dev/null || true; fi
    done <"$dir/pids"
    for _ in $(seq 50); do
        left=0
        while read -r pid; do
            if ours "$pid" "$dir"; then left=1; fi
        done <"$dir/pids"
        [ $left = 0 ] && return 0
        sleep 0.1
    done
    return 1
}

# TERM, then KILL for those it leaves; returns once all are gone (a
# zombie's command line is empty: it is gone), or fails saying which are
# not.
stop_all() {
    local dir=$1 pid
    [ -f "$dir/pids" ] || return 0
    if ! signal_all "$dir" TERM && ! signal_all "$dir" KILL; then
        while read -r pid; do
            if ours "$pid" "$dir"; then echo "$0: process $pid outlived TERM and KILL" >&2; fi
        done <"$dir/pids"
        return 1
    fi
    mv -f "$dir/pids" "$dir/pids.ended"
}

# The start time of process pid, in clock ticks since boot (field 22 of
# its stat file, counted after the command name, which may hold spaces);
# empty when there is no such process. With the id it names one process,
# even once the id is reused.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo "${20}"
}

# Ends the watcher of dir, if it still runs: gone before stop returns,
# so that a caller that looks finds nothing (TERM, then KILL after 2 s).
stop_watcher() {
    local dir=$1 pid signal
    [ -f "$dir/watcher.pid" ] || return 0
    read -r pid <"$dir/watcher.pid" || true
    for signal in TERM KILL; do
        if [ -z "${pid:-}" ] || ! ours "$pid" "$dir"; then break; fi
        kill -"$signal" "$pid" 2>/dev/null || true
        for _ in $(seq 40); do
            ours "$pid" "$dir" || break
            sleep 0.05
        done
    done
    if [ -n "${pid:-}" ] && ours "$pid" "$dir"; then
        echo "$0: the watcher $pid outlived TERM and KILL" >&2
        return 1
    fi
    rm -f "$dir/watcher.pid"
}

# The watcher: looks five times a second whether parent (started at
# parent_start) still lives, for max seconds at most, then ends the
# servers of dir.
watch_servers() {
    local dir=$1 parent=$2 parent_start=$3 max=$4 waited=0 nap=
    # stop_watcher ends this shell with TERM: its sleep goes with it, so
    # that nothing of the servers' outlives a stop, not even for 0.2 s.
    trap '[ -z "$nap" ] || kill "$nap" 2>/dev/null; exit 0' TERM
    while [ "$(start_time "$parent")" = "$parent_start" ] && [ $waited -lt $((max * 5)) ]; do
        sleep 0.2 &
        nap=$!
        wait "$nap" || true
        nap=
        waited=$((waited + 1))
    done
    if [ $waited -ge $((max * 5)) ]; then
        echo "watcher: servers ended after their maximum lifetime of $max s"
    else
        echo "watcher: process $parent that started the servers is gone; servers ended"
    fi
    stop_all "$dir"
    rm -f "$dir/watcher.pid"
}

# A query for probe.ZONE, type A, as bytes for printf.
probe_query() {
    local q='\x51\x17\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00' label
    local IFS=.
    for label in probe $1; do
        q+=$(printf '\\x%02x' "${#label}")$label
    done
    printf '%s' "$q"'\x00\x00\x01\x00\x01'
}

# True when the server at host port answers the probe over TCP within a
# second: the probe after its two-octet length.
answers_tcp() {
    local host=$1 port=$2 fd ok=1 q len
    q=$(probe_query "$zone")
    # shellcheck disable=SC2059
    len=$(printf "$q" | wc -c)
    exec {fd}<>"/dev/tcp/$host/$port" 2>/dev/null || return 1
    # shellcheck disable=SC2059
    printf "$(printf '\\x%02x\\x%02x' $((len >> 8)) $((len & 255)))$q" 1>&"$fd" 2>/dev/null ||
        { exec {fd}>&-; return 1; }
    if read -r -t 1 -N 1 -u "$fd" _ 2>/dev/null; then ok=0; fi
    exec {fd}>&-
    return $ok
}

# True when the server at host port answers the probe within a second.
answers() {
    local host=$1 port=$2 fd ok=1
    exec {fd}<>"/dev/udp/$host/$port" || return 1
    # shellcheck disable=SC2059
    printf "$(probe_query "$zone")" 1>&"$fd" 2>/dev/null || { exec {fd}>&-; return 1; }
    if read -r -t 1 -N 1 -u "$fd" _ 2>/dev/null; then ok=0; fi
    exec {fd}>&-
    return $ok
}

# Starts one dnsmasq on host at a free port; prints "host port".
start_dnsmasq() {
    local host=$1 n=$2 port pid try
    for try in $(seq 20); do
        port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
        dnsmasq --keep-in-foreground --conf-file="$dir/records.conf" --no-resolv --no-hosts --no-poll \
            --bind-interfaces --listen-address="$host" --port="$port" --cache-size=0 \
            --max-tcp-connections=100 \
            --log-facility="$dir/dnsmasq-$n.log" --pid-file="$dir/dnsmasq-$n.pid" \
            </dev/null >>"$dir/dnsmasq-$n.out" 2>&1 &
        pid=$!
        echo "$pid" >>"$dir/pids"
        for _ in $(seq 50); do
            if ! kill -0 "$pid" 2>/dev/null; then break; fi # port taken: try another
            if answers "$host" "$port" && answers_tcp "$host" "$port"; then
                echo "$host $port"
                return 0
            fi
            sleep 0.1
        done
        # ended (5 s at most, then KILL) and reaped before the next try
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            ours "$pid" "$dir" || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        echo "  dnsmasq on $host port $port did not come up (try $try)" >&2
    done
    return 1
}

cmd=${1:-}
if [ -z "$cmd" ] || [ $# -lt 2 ]; then usage; fi
mkdir -p "$2"
dir=$(cd "$2" && pwd)
case $cmd in
stop)
    stop_watcher "$dir"
    stop_all "$dir"
    echo "servers for $dir stopped"
    ;;
watch) # started by start, not meant to be run by hand
    [ $# -eq 5 ] || usage
    watch_servers "$dir" "$3" "$4" "$5"
    ;;
start)
    [ $# -ge 3 ] || usage
    question_set=$(dirname "$0")/question_set.sh
    silent_bin=$3 count=${4:-3} zone=${5:-}
    if [ -z "$zone" ]; then zone=$("$question_set" get zone); fi
    zone=${zone%.}
    parent=${SERVERS_PARENT:-$PPID} max=${SERVERS_MAX_SECONDS:-3600}
    parent_start=$(start_time "$parent")
    [ -n "$parent_start" ] || { echo "$0: no process $parent to tie the servers to" >&2; exit 1; }
    if ! [[ $max =~ ^[1-9][0-9]{0,4}$ ]] || ((max > 86400)); then
        echo "$0: SERVERS_MAX_SECONDS '$max' is not a whole number of seconds from 1 to 86400" >&2
        exit 1
    fi
    command -v dnsmasq >/dev/null || { echo "$0: dnsmasq not found (apt-get install dnsmasq-base)" >&2; exit 1; }
    [ -x "$silent_bin" ] || { echo "$0: $silent_bin is not a program" >&2; exit 1; }
    stop_watcher "$dir" # whatever an earlier start left
    stop_all "$dir"
    "$question_set" dnsmasq "$zone" >"$dir/records.conf"
    trap 'stop_all "$dir"' ERR
    : >"$dir/servers"
    v6=0
    if [ -r /proc/net/if_inet6 ] && grep -q '^0\{31\}1 ' /proc/net/if_inet6; then v6=1; fi
    for n in $(seq "$count"); do
        host=127.0.0.1
        if [ "$n" = 3 ] && [ $v6 = 1 ]; then host=::1; fi
        read -r h p < <(start_dnsmasq "$host" "$n") || { stop_all "$dir"; exit 1; }
        [ -n "${p:-}" ] || { echo "$0: could not start dnsmasq on $host" >&2; stop_all "$dir"; exit 1; }
        if [ "$h" = ::1 ]; then echo "dnsmasq [::1]:$p"; else echo "dnsmasq $h:$p"; fi >>"$dir/servers"
    done
    # A copy of the helper inside dir, so that its command line names dir.
    cp "$silent_bin" "$dir/udp_silent"
    "$dir/udp_silent" 127.0.0.1 "$max" </dev/null >"$dir/udp_silent.out" 2>&1 &
    echo $! >>"$dir/pids"
    for _ in $(seq 50); do
        [ "$(wc -l <"$dir/udp_silent.out")" -ge 2 ] && break
        sleep 0.1
    done
    awk '$1 == "silent" || $1 == "closed" { print $1 " 127.0.0.1:" $2 }' "$dir/udp_silent.out" >>"$dir/servers"
    [ "$(wc -l <"$dir/servers")" -eq $((count + 2)) ] || { echo "$0: udp_silent did not start" >&2; stop_all "$dir"; exit 1; }
    awk '{ printf "%s--server %s", (NR > 1 ? " " : ""), $2 } END { print "" }' "$dir/servers" >"$dir/args"
    # Its command line names dir too; no descriptor of ours stays open in
    # it, so that whoever reads our output is not kept waiting.
    bash "$0" watch "$dir/" "$parent" "$parent_start" "$max" </dev/null >"$dir/watcher.log" 2>&1 &
    echo $! >"$dir/watcher.pid"
    cat "$dir/args"
    ;;
*) usage ;;
esac
