#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A run of outbound_live stopped by a signal while query states are in
# flight, against the servers in ARGS (servers.sh's args file):
#
#   signal_check.sh OUTBOUND_LIVE ARGS CASE
#
# CASE int or term: one SIGINT or SIGTERM; the summary is printed with
# nothing left open, the query states in flight cut off and a line saying
# the run was interrupted, and the program dies of that signal (130, 143);
# its --json report is written too, the same figures as the text
# (json_check.sh), saying which signal ended the run and the exit status.
# CASE second: SIGINT then SIGTERM, both pending when the program runs
# again (it is held with SIGSTOP meanwhile), so the second comes while the
# first is being handled: it ends the program at once, dying of SIGTERM,
# with one line saying so and no summary.
# CASE int_threads: as int, with --threads 4: every loop stops.
# CASE term and int_threads run with --queries 100000000, far more than
# start before the signal: the summary counts those never started, the
# rest of the queries once those done are taken (summed over the loops).
#
# The program is bounded by --duration 60 besides; the test waits 20 s at
# most for it to end after the signal, and ends it by its pid (stop_pid.sh)
# if the test fails before it has. Every case but second reads the
# JSON report back with jq: without jq they are skipped (exit 77) before
# the run, rather than passing having checked less.
set -euo pipefail
# shellcheck source=/dev/null # live/servers/stop_pid.sh, checked on its own
. "$(dirname "$0")/../../../live/servers/stop_pid.sh"
live=$1 args=$2 case=$3
if [ "$case" != second ] && ! command -v jq >/dev/null; then
    echo "signal_check $case: skipped: needs jq, to read the JSON report back (Debian: apt-get install jq)"
    exit 77
fi
threads=1
if [ "$case" = int_threads ]; then threads=4; fi
queries=()
total=
if [ "$case" = term ] || [ "$case" = int_threads ]; then total=100000000 queries=(--queries "$total"); fi
dir=$(mktemp -d)
pid=
cleanup() {
    local left=0
    if [ -n "$pid" ]; then stop_pid "$pid" || left=1; fi
    rm -rf "$dir"
    if [ $left = 1 ]; then echo "signal_check $case: outbound_live outlived the clean-up"; exit 1; fi
}
trap cleanup EXIT
fail() { echo "signal_check $case: $*"; echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"; exit 1; }

# shellcheck disable=SC2046 # one --server option a word
"$live" $(cat "$args") --servers-per-query 2 --timeout-ms 200 --duration 60 --interval 0.1 \
    --threads "$threads" "${queries[@]}" --json "$dir/run.json" >"$dir/out" 2>"$dir/err" &
pid=$!
# in flight: a progress line with query states in flight
for _ in $(seq 100); do
    grep -qE ' [1-9][0-9]* in flight$' "$dir/err" && break
    sleep 0.1
done
grep -qE ' [1-9][0-9]* in flight$' "$dir/err" || fail "no progress line with query states in flight"

case $case in
int | int_threads) kill -INT "$pid"; want=130 name=SIGINT ;;
term) kill -TERM "$pid"; want=143 name=SIGTERM ;;
second) kill -STOP "$pid"; kill -INT "$pid"; kill -TERM "$pid"; kill -CONT "$pid"; want=143 name=SIGTERM ;;
*) echo "CASE must be int, term, second or int_threads" >&2; exit 2 ;;
esac
for _ in $(seq 200); do
    pid_alive "$pid" || break
    sleep 0.1
done
pid_alive "$pid" && fail "outbound_live still runs 20 s after the signal"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq "$want" ] || fail "exit status $status, not $want (death by $name)"

if [ "$case" = second ]; then
    grep -q "^outbound_live: SIGTERM while stopping: ending at once$" "$dir/err" ||
        fail "no line saying the second signal ended it at once"
    ! grep -q "query states" "$dir/out" || fail "a summary after the second signal"
    [ ! -e "$dir/run.json" ] || fail "a JSON report after the second signal"
    exit 0
fi
for want_line in "^interrupted by $name: query states in flight cut off$" \
                 "^query states cut off: +[1-9][0-9]*$" \
                 "^withdrawn waiters called: +0$" \
                 "^serviced queries still open: +0$" \
                 "^sockets still open: +0$"; do
    grep -qE "$want_line" "$dir/out" || fail "the summary lacks '$want_line'"
done
! grep -q FAILED "$dir/out" || fail "a broken contract"
if [ -n "$total" ]; then
    done_n=$(sed -nE 's/^== ([0-9]+) query states.*/\1/p' "$dir/out")
    not_started=$(sed -nE 's/^query states not started: +([0-9]+)$/\1/p' "$dir/out")
    if [ -z "$done_n" ] || [ -z "$not_started" ] || [ $((done_n + not_started)) -ne "$total" ]; then
        fail "of --queries $total, ${done_n:-?} done and ${not_started:-?} not started do not add up"
    fi
fi
if [ "$threads" -gt 1 ]; then
    grep -qE "^== [0-9]+ query states, .*, $threads threads ==$" "$dir/out" ||
        fail "the heading does not name $threads threads"
fi
[ -s "$dir/run.json" ] || fail "no JSON report"
"$(dirname "$0")/json_check.sh" "$dir/out" "$dir/run.json" || fail "the JSON report differs"
[ "$(jq -r '"\(.ended_by) \(.exit_status)"' "$dir/run.json")" = "$name $want" ] ||
    fail "the JSON report does not say $name and $want"
