#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The clean-ups of the tests: once a stop returns, the process it stopped
# is gone, however the process takes its TERM.
#
#   stop_check.sh SERVERS_SH
#
# stop_pid (stop_pid.sh, which the test scripts use) against a table of
# processes: one that ends on TERM, one that takes half a second over it,
# one that ignores it (KILL ends it), one that ended before, and one that
# is not this shell's child; then `servers.sh stop` against a server and a
# watcher that ignore TERM. Each is looked at right after the stop
# returns: no process, and no zombie of this shell left.
set -euo pipefail
# shellcheck source=/dev/null # live/servers/stop_pid.sh, checked on its own
. "$(dirname "$0")/../../../live/servers/stop_pid.sh"
servers_sh=$1
dir=$(mktemp -d)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
failed=0
fail() { echo "stop_check: $*"; failed=1; }

# gone ROW PID CHILD: the process is gone; a child of this shell is reaped.
gone() {
    if pid_alive "$2"; then
        fail "$1: process $2 still runs after the stop returned"
    elif [ "$3" = child ] && kill -0 "$2" 2>/dev/null; then
        fail "$1: process $2 is left a zombie, not reaped"
    fi
}

# ROW | how it is started | TENTHS given to stop_pid | a child of this shell
while IFS='|' read -r row how tenths child; do
    case $how in
    term) sleep 30 & pid=$! ;;
    slow) bash -c 'trap "sleep 0.5; exit 0" TERM; while :; do sleep 0.05; done' & pid=$! ;;
    ignores) (trap '' TERM; exec sleep 30) & pid=$! ;;
    ended)
        true & pid=$!
        while pid_alive "$pid"; do sleep 0.05; done
        ;;
    orphan)
        (sleep 30 & echo $! >"$dir/orphan")
        pid=$(cat "$dir/orphan")
        ;;
    esac
    started+=("$pid")
    sleep 0.2 # each has set up its handling of TERM
    if stop_pid "$pid" "$tenths"; then gone "$row" "$pid" "$child"; else fail "$row: stop_pid failed"; fi
done <<'TABLE'
ends on TERM|term|50|child
slow on TERM|slow|50|child
ignores TERM|ignores|5|child
ended before|ended|5|child
not a child|orphan|50|orphan
TABLE

# servers.sh stop: a server and a watcher that ignore TERM, each named
# in dir as servers.sh names them (their command lines name dir).
cp "$(command -v sleep)" "$dir/sleep"
(trap '' TERM; exec "$dir/sleep" 60) &
server=$!
(trap '' TERM; exec "$dir/sleep" 60) &
watcher=$!
started+=("$server" "$watcher")
echo "$server" >"$dir/pids"
echo "$watcher" >"$dir/watcher.pid"
sleep 0.2
"$servers_sh" stop "$dir" >/dev/null || fail "servers.sh stop failed"
gone "servers.sh stop, server" "$server" child
gone "servers.sh stop, watcher" "$watcher" child

[ $failed = 0 ] || exit 1
echo "stop_check: every process gone once its stop returned"
