#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The JSON report of a run against the text summary of the same run:
#
#   json_check.sh SUMMARY.txt RUN.json
#
# Every figure line of the text ("label: VALUE[ UNIT][ (SHARE%)][ (NOTE
# word)]") and the JSON's figures, in order, are the same numbers, as many
# of each, under snake_case names; the heading's query states and each
# "server ADDR:" line are the JSON's too (a smoothed rtt of none is
# null); the servers' counts add up to the
# totals (serviced queries to those made, timeouts to timeouts, replies and
# failures to replies delivered and socket errors); the latency buckets
# hold every answered query state. The queries sent are the query states,
# completed and lost among them (the rest cut off), the RCODEs add up to
# those completed, each share is its count over its whole, the rates are
# the counts over the run's time, and the latency's average lies within its
# least and greatest. A figure of nothing, "none" in the text (a latency
# with no answer), is null in the JSON, and only then. Prints one line
# naming what differs, and fails.
set -euo pipefail
text=$1 json=$2
fail() { echo "json_check: $*"; exit 1; }
jq -e . "$json" >/dev/null || fail "$json is not JSON"

figure_re='^(  )?[A-Za-z][A-Za-z0-9 ]*: +([0-9]|none$)'
want=$(grep -E "$figure_re" "$text" |
    sed -E 's/^[^:]*: +//; s/ m?s$//; s/^([0-9.]+) \(([0-9.]+)%\)$/\1\n\2/; s/^([0-9.]+) \(([0-9]+) [a-z]+\)$/\1\n\2/')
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

servers_text=$(sed -nE 's/^server ([^ ]+): +([0-9]+) serviced queries, ([0-9]+) replies, ([0-9]+) timeouts, ([0-9]+) failures, (none|[0-9.]+)( ms)? smoothed rtt, ([0-9]+) ms timeout$/\1 \2 \3 \4 \5 \6 \8/p' "$text")
servers_json=$(jq -r '.servers[] | "\(.server) \(.serviced_queries) \(.replies) \(.timeouts) \(.failures) \(.smoothed_rtt_ms) \(.timeout_ms)"' "$json")
[ -n "$servers_text" ] || fail "no server lines in the text"
# Word by word: a number as a number (0.050 in the text is 0.05 in the
# JSON), "none" as null.
awk 'NR == FNR { text[FNR] = $0; lines = FNR; next }
     { n = split(text[FNR], t, " "); if (n != NF) bad = 1
       for (i = 1; i <= NF; i++)
           if (t[i] != $i && !(t[i] == "none" && $i == "null") &&
               (t[i] !~ /^[0-9.]+$/ || t[i] + 0 != $i + 0)) bad = 1 }
     END { exit bad || FNR != lines }' <(echo "$servers_text") <(echo "$servers_json") ||
    fail "server lines differ: text '$servers_text', JSON '$servers_json'"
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
jq -e '.figures as $f | .query_states as $n | .run_s as $secs
       | ($f | to_entries | map(select(.key | test("^queries_completed_(?!per_)[a-z_]+(?<!_percent)$")))) as $rcodes
       # a share as printed: the count over the whole, in percent, to two decimals
       | def share($part; $whole): ($f[$part + "_percent"] - (if $whole > 0 then 100 * $f[$part] / $whole else 0 end)) | fabs <= 0.005 + 1e-9;
       $f.queries_sent == $n
       and $f.queries_completed + $f.queries_lost <= $n
       and $n - $f.queries_completed - $f.queries_lost <= $f.query_states_cut_off
       and ($rcodes | length) > 0 and ($rcodes | map(.value) | add) == $f.queries_completed
       and share("queries_completed"; $n) and share("queries_lost"; $n)
       and all($rcodes[]; share(.key; $f.queries_completed))
       and ($f.run_time_s - $secs | fabs) <= 0.0005 + 1e-9
       and ($secs == 0 or (($f.queries_completed_per_second - $f.queries_completed / $secs | fabs) <= 0.5 + 1e-6
                           and ($f.query_states_per_second - $n / $secs | fabs) <= 0.5 + 1e-6))
       and ($f.latency_average_ms == null
            or ($f.latency_minimum_ms <= $f.latency_average_ms and $f.latency_average_ms <= $f.latency_maximum_ms
                and $f.latency_standard_deviation_ms >= 0
                and all($f.latency_p50_ms, $f.latency_p90_ms, $f.latency_p99_ms;
                        $f.latency_minimum_ms <= . and . <= $f.latency_maximum_ms)))' \
    "$json" >/dev/null ||
    fail "the queries sent, completed and lost, their RCODEs, shares, rates or latencies do not add up: $(jq -c '.figures | with_entries(select(.key | test("^(queries|run|latency)")))' "$json")"
