#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the test scripts and benchmarks that stop a process they
# started, by its id:
#
#   stop_pid PID [TENTHS]
#
# sends PID TERM and waits until it is gone, TENTHS tenths of a second at
# most (default 50); if it is not, sends KILL and waits as long again.
# A process gone is reaped when it is a child of this shell; a zombie
# counts as gone (it has ended; its parent reaps it). Returns 0 once the
# process is gone, and 1, saying so on stderr, if even KILL left it.
#
#   pid_alive PID
#
# is true while PID is a process that has not ended.

pid_alive() {
    local stat
    kill -0 "$1" 2>/dev/null || return 1
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

stop_pid() {
    local pid=$1 tenths=${2:-50} sig i
    for sig in TERM KILL; do
        kill -"$sig" "$pid" 2>/dev/null || true
        for ((i = 0; i < tenths; i++)); do
            if ! pid_alive "$pid"; then
                wait "$pid" 2>/dev/null || true
                return 0
            fi
            sleep 0.1
        done
    done
    echo "stop_pid: process $pid still runs after TERM and KILL" >&2
    return 1
}
