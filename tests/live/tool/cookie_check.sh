#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# outbound_live against a DNS server that speaks cookies (RFC 7873 with
# RFC 9018's server cookies): knotd with its cookies module, started here
# on a free port of 127.0.0.1 it picks, waited for until it answers, and
# stopped by its pid (knot.sh, stop_pid.sh), also when the check fails. knotd
# answers a UDP query that carries a client cookie alone with BADCOOKIE
# and a 16-octet server cookie, which the component then sends.
#
#   cookie_check.sh OUTBOUND_LIVE
#
# Two runs: one query state in flight, where only the first query goes
# without a server cookie, so exactly one BADCOOKIE retry; and 32 in
# flight, where at most the 32 sent before the first server cookie came
# back are retried. In both every query state is answered, the server's
# cookie is learned and no reply is dropped for its cookie. (A responder
# that does not know the client cookie: live_cookie_test.cc.) Skipped
# (77) without knotd (Debian: apt-get install knot).
set -euo pipefail
# Debian installs the servers in /usr/sbin, which a user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
# shellcheck source=/dev/null # live/servers/knot.sh, checked on its own
. "$src/live/servers/knot.sh"
live=$1
if ! command -v knotd >/dev/null; then
    echo "cookie_check: skipped: needs knotd (Debian: apt-get install knot)"
    exit 77
fi
dir=$(mktemp -d)
knot=''
cleanup() {
    local left=0
    if [ -n "$knot" ]; then stop_pid "$knot" || left=1; fi
    rm -rf "$dir"
    if [ $left = 1 ]; then
        echo "cookie_check: knotd outlived the clean-up"
        exit 1
    fi
}
trap cleanup EXIT
fail() {
    echo "cookie_check: $*"
    if [ -f "$dir/out" ]; then echo "--- outbound_live"; cat "$dir/out"; fi
    if [ -f "$dir/knot.log" ]; then echo "--- knotd"; tail -5 "$dir/knot.log"; fi
    exit 1
}

# The figure of a summary line ("label: N ...") in $dir/out.
field() { awk -v k="$1:" 'index($0, k) == 1 { sub(/^[^:]*: */, ""); print $1; exit }' "$dir/out"; }

# True once knotd answers one query state at $1.
answers() {
    "$live" --server "$1" --queries 1 --big-share 0 --timeout-ms 200 --give-up-ms 400 \
        >"$dir/out" 2>&1 && [ "$(field 'query states answered')" = 1 ]
}

knot_start "$dir" 1 "    udp-workers: 1
    tcp-workers: 1
    background-workers: 1" "mod-cookies:
  - id: default
    badcookie-slip: 1" "    global-module: mod-cookies/default" answers ||
    fail "could not start knotd: $(tail -1 "$dir/knotd.out" 2>/dev/null)"
# shellcheck disable=SC2154 # knot.sh's
server=${knot_servers[0]}

# One run at `concurrency` in flight; the BADCOOKIE retries at most `most`.
run() {
    local concurrency=$1 least=$2 most=$3 queries=400
    "$live" --server "$server" --queries $queries --concurrency "$concurrency" \
        --timeout-ms 2000 --give-up-ms 5000 >"$dir/out" 2>&1 ||
        fail "-c $concurrency: outbound_live exited $?"
    local answered retries learned mismatches
    answered=$(field 'query states answered')
    retries=$(field 'badcookie retries')
    learned=$(field 'cookies learned')
    mismatches=$(field 'cookie mismatches')
    [ "$answered" = $queries ] || fail "-c $concurrency: $answered of $queries answered"
    [ "$learned" = 1 ] || fail "-c $concurrency: cookies learned $learned, not 1"
    [ "$mismatches" = 0 ] || fail "-c $concurrency: $mismatches cookie mismatches"
    if [ "$retries" -lt "$least" ] || [ "$retries" -gt "$most" ]; then
        fail "-c $concurrency: $retries BADCOOKIE retries, not $least to $most"
    fi
    echo "cookie_check: -c $concurrency: $answered answered, $retries BADCOOKIE retries"
}
run 1 1 1
run 32 1 32
