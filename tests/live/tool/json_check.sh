#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The JSON report of a run against the text summary of the same run:
#
#   json_check.sh SUMMARY.txt RUN.json
#
# Every figure line of the text ("label: VALUE[ ms][ (NOTE word)]") and
# the JSON's figures, in order, are the same numbers, as many of each, under
# snake_case names; the heading's query states and each "server ADDR:" line
# are the JSON's too; the servers' counts add up to the totals (serviced
# queries to those made, timeouts to timeouts, replies and failures to
# replies delivered and socket errors); the latency buckets hold every
# answered query state. A figure of nothing, "none" in the text (a latency
# with no answer), is null in the JSON, and only then. Prints one line
# naming what differs, and fails.
set -euo pipefail
text=$1 json=$2
fail() { echo "json_check: $*"; exit 1; }
jq -e . "$json" >/dev/null || fail "$json is not JSON"

figure_re='^(  )?[A-Za-z][A-Za-z0-9 ]*: +([0-9]|none$)'
want=$(grep -E "$figure_re" "$text" | sed -E 's/^[^:]*: +//; s/ ms$//; s/^([0-9.]+) \(([0-9]+) [a-z]+\)$/\1\n\2/')
got=$(jq -r '.figures[]' "$json")
[ "$(wc -l <<<"$want")" -eq "$(wc -l <<<"$got")" ] ||
    fail "$(wc -l <<<"$want") figures in the text, $(wc -l <<<"$got") in the JSON"
paste <(echo "$want") <(echo "$got") <(jq -r '.figures | keys_unsorted[]' "$json") |
    awk -F'\t' '$1 + 0 != $2 + 0 || ($1 == "none") != ($2 == "null") { print "json_check: " $3 ": " $1 " in the text, " $2 " in the JSON"; bad = 1 }
                $3 !~ /^[a-z][a-z0-9_]*$/ { print "json_check: " $3 " is not snake_case"; bad = 1 }
                END { exit bad }'

heading=$(sed -nE 's/^== ([0-9]+) query states.*/\1/p' "$text")
[ "$heading" = "$(jq .query_states "$json")" ] ||
    fail "the heading says $heading query states, the JSON $(jq .query_states "$json")"

servers_text=$(sed -nE 's/^server ([^ ]+): +([0-9]+) serviced queries, ([0-9]+) replies, ([0-9]+) timeouts, ([0-9]+) failures$/\1 \2 \3 \4 \5/p' "$text")
servers_json=$(jq -r '.servers[] | "\(.server) \(.serviced_queries) \(.replies) \(.timeouts) \(.failures)"' "$json")
[ -n "$servers_text" ] || fail "no server lines in the text"
[ "$servers_text" = "$servers_json" ] || fail "server lines differ: text '$servers_text', JSON '$servers_json'"
[ "$(wc -l <<<"$servers_text")" -eq "$(jq '.settings.servers | length' "$json")" ] ||
    fail "not one server line per server"
jq -e '.figures as $f | [.servers[]] as $s
       | ($s | map(.serviced_queries) | add) == $f.serviced_queries_made
       and ($s | map(.timeouts) | add) == $f.timeouts
       and ($s | map(.replies + .failures) | add) == $f.replies_delivered + $f.socket_errors' \
    "$json" >/dev/null || fail "the servers' counts do not add up to the totals: $servers_json"
jq -e '([.latency_buckets[].count] | add // 0) == .figures.query_states_answered
       and all(.latency_buckets[]; .lower_us < .upper_us and .count > 0)' "$json" >/dev/null ||
    fail "the latency buckets do not hold the answered query states once each"
