#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The floor (bench/floor.c) as the benchmarks run it, without --names:
# the question set from its file, the one servers.sh serves.
#
#   floor_check.sh FLOOR SERVERS CASE
#
# SERVERS is servers.sh's servers file; each case but refused runs
# against every dnsmasq there. CASE answered: a tenth of the queries
# asking big names, answered (some over TCP; a few may time out: the
# floor asks once) and exit 0. CASE big: every query asking a big name,
# every answer over TCP: the floor's big names are the servers' (one the
# servers lack would be answered in a datagram). CASE zone: with a
# question set of another zone, the servers refuse the first reply's
# question: exit 1 with one line saying so; with --zone, the servers'
# zone in its place, all answered. CASE refused: one query to the closed
# port, refused: exit 1 with one line naming the server and the cause.
#
# The floor is bounded by --seconds 20; the test waits 25 s at most for
# it, and ends it by its pid (stop_pid.sh) if the test fails before it
# has.
set -euo pipefail
# shellcheck source=/dev/null # live/servers/stop_pid.sh, checked on its own
. "$(dirname "$0")/../../live/servers/stop_pid.sh"
floor=$1 servers=$2 case=$3
dir=$(mktemp -d)
pid=
cleanup() {
    local left=0
    if [ -n "$pid" ]; then stop_pid "$pid" || left=1; fi
    rm -rf "$dir"
    if [ $left = 1 ]; then echo "floor_check $case: the floor outlived the clean-up"; exit 1; fi
}
trap cleanup EXIT
fail() { echo "floor_check $case: $*"; echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"; exit 1; }

# run ARGS...: the floor's exit status in status, its output in out, err.
run() {
    "$floor" "$@" --seconds 20 >"$dir/out" 2>"$dir/err" &
    pid=$!
    for _ in $(seq 250); do
        pid_alive "$pid" || break
        sleep 0.1
    done
    pid_alive "$pid" && fail "the floor still runs after 25 s"
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" -lt 128 ] || fail "the floor died of signal $((status - 128))"
}

args=()
while read -r kind addr; do
    if [ "$kind" = dnsmasq ]; then args+=(--server "$addr"); fi
done <"$servers"
[ ${#args[@]} -gt 0 ] || { echo "floor_check: no dnsmasq in $servers" >&2; exit 2; }
set_file=$(dirname "$0")/../../live/servers/question_set.conf

# The floor asks once (no retransmission), and a datagram can be lost on
# a loaded machine, at a server the whole suite shares: a few timeouts
# are the path's, not the floor's. Sets `answered`; fails unless at least
# MIN of N were answered and the rest timed out.
answered_most() { # N MIN
    local timeouts
    answered=$(sed -n 's/^queries answered: *//p' "$dir/out")
    timeouts=$(sed -n 's/^timeouts: *//p' "$dir/out")
    if [ -z "$answered" ] || [ -z "$timeouts" ]; then fail "no answered or timeouts line"; fi
    [ "$answered" -ge "$2" ] || fail "$answered of $1 queries answered, not $2 or more"
    [ $((answered + timeouts)) -eq "$1" ] || fail "answered and timed out do not add up to $1"
}

case $case in
answered)
    run "${args[@]}" --queries 300 --concurrency 16 --big-share 10 --seed 3 --timeout-ms 5000
    [ "$status" -eq 0 ] || fail "exit status $status, not 0"
    answered_most 300 290
    grep -qE '^tcp replies: +[1-9][0-9]*$' "$dir/out" || fail "no big name answered over TCP"
    ;;
big)
    run "${args[@]}" --queries 200 --concurrency 16 --big-share 100 --seed 5 --timeout-ms 5000
    [ "$status" -eq 0 ] || fail "exit status $status, not 0"
    answered_most 200 194
    grep -qE "^tcp replies: +$answered\$" "$dir/out" || fail "not every big name answered over TCP"
    ;;
zone)
    sed 's/^zone=.*/zone=not.served.test/' "$set_file" >"$dir/set"
    grep -q '^zone=not.served.test$' "$dir/set" || { echo "floor_check: no zone in $set_file" >&2; exit 2; }
    run "${args[0]}" "${args[1]}" --question-set "$dir/set" --queries 20
    [ "$status" -eq 1 ] || fail "exit status $status, not 1"
    grep -qxE "floor: wrong reply from ${args[1]//./\\.}: RCODE [1-9][0-9]*" "$dir/err" ||
        fail "not the one line naming the RCODE of a zone not served"
    [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "more than one line on stderr"
    run "${args[0]}" "${args[1]}" --question-set "$dir/set" --zone "$(sed -n 's/^zone=//p' "$set_file")" \
        --queries 20
    [ "$status" -eq 0 ] || fail "exit status $status with --zone, not 0"
    ;;
refused)
    closed=$(awk '$1 == "closed" { print $2 }' "$servers")
    [ -n "$closed" ] || { echo "floor_check: no closed port in $servers" >&2; exit 2; }
    run --server "$closed" --queries 1
    [ "$status" -eq 1 ] || fail "exit status $status, not 1"
    [ "$(cat "$dir/err")" = "floor: recv from $closed: Connection refused" ] ||
        fail "not the one line naming the refusal"
    ;;
*) echo "CASE must be answered, big, zone or refused" >&2; exit 2 ;;
esac
