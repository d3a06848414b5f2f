#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The question set (question_set.conf beside this script, or FILE) for
# the scripts: the value of one of its keys, or the records the servers
# hold and the names the benchmarks ask, written from it here and
# nowhere else.
#
#   question_set.sh [--file FILE] get KEY
#   question_set.sh [--file FILE] dnsmasq|zone|questions [ZONE]
#
# get prints the value of KEY (count, zone, small, big, big_records).
# dnsmasq prints a dnsmasq configuration file: every name under the zone
# with the small names' A and AAAA record, and the big names' records in
# their place for those; zone prints the records of every name of the set,
# small and big, as zone file lines (absolute names); questions prints
# the small names with type A and AAAA, one "NAME TYPE" a line, as
# dnsperf and outbound_live --names read them. ZONE, when given, stands
# for the file's zone.
#
# The addresses: a small name has 127.0.0.1 and ::1; big name b has
# 127.0.<b+1>.<i> and 2001:db8:<b>::<i> (in hex), i from 1 to big_records.
#
# A fault in the file (a line not KEY=VALUE, a key unknown, given twice
# or missing, a value out of its range) ends the script with one line
# naming the file, the line and the cause, and status 1; a bad command
# line, status 2.
set -euo pipefail

usage() { echo "usage: $0 [--file FILE] get KEY | dnsmasq|zone|questions [ZONE]" >&2; exit 2; }

file=$(dirname "$0")/question_set.conf
if [ "${1:-}" = --file ]; then
    [ $# -ge 2 ] || usage
    file=$2
    shift 2
fi
[ $# -ge 1 ] || usage
if [ ! -f "$file" ] || [ ! -r "$file" ]; then
    echo "$0: question set $file: not a readable file" >&2
    exit 1
fi

# The file's keys, checked, as "KEY VALUE" lines; or the line naming the
# fault on stderr and status 1.
read_set() {
    awk -v prog="$0" -v file="$1" '
        function fault(at, why) {
            printf "%s: question set %s%s: %s\n", prog, file, at, why > "/dev/stderr"
            bad = 1
            exit 1
        }
        function number(v) { return v ~ /^[1-9][0-9]*$/ && length(v) <= 3 && v + 0 <= 255 }
        function is_zone(v,   labels, n, i) {
            if (length(v) > 200 || v !~ /^[a-z0-9-]+(\.[a-z0-9-]+)*$/) return 0
            n = split(v, labels, ".")
            for (i = 1; i <= n; i++) if (length(labels[i]) > 63) return 0
            return 1
        }
        function is_prefix(v) { return v ~ /^[a-z]+$/ && length(v) <= 16 }
        BEGIN { split("count zone small big big_records", order, " ")
                for (k in order) known[order[k]] = 1 }
        /^#/ || /^[ \t]*$/ { next }
        {
            at = ":" NR
            if ($0 !~ /^[a-z_]+=/) fault(at, "not KEY=VALUE")
            key = substr($0, 1, index($0, "=") - 1)
            v = substr($0, index($0, "=") + 1)
            if (!(key in known)) fault(at, "unknown key \047" key "\047")
            if (key in value) fault(at, key " given twice")
            if ((key == "count" || key == "big_records") && !number(v))
                fault(at, key " \047" v "\047 is not a whole number from 1 to 255")
            if (key == "zone" && !is_zone(v))
                fault(at, "zone \047" v "\047 is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)")
            if ((key == "small" || key == "big") && !is_prefix(v))
                fault(at, key " \047" v "\047 is not 1 to 16 letters a-z")
            value[key] = v
        }
        END {
            if (bad) exit 1
            for (k = 1; k <= 5; k++) if (!(order[k] in value)) fault("", "no " order[k])
            if (value["small"] == value["big"]) fault("", "small and big are both \047" value["big"] "\047")
            for (k = 1; k <= 5; k++) print order[k], value[order[k]]
        }' "$1"
}

declare -A set
while read -r key v; do set[$key]=$v; done < <(read_set "$file" || echo "fault")
[ -z "${set[fault]+x}" ] || exit 1

cmd=$1
shift
case $cmd in
get)
    [ $# -eq 1 ] || usage
    [ -n "${set[$1]+x}" ] || { echo "$0: no key '$1' in a question set" >&2; exit 2; }
    echo "${set[$1]}"
    exit 0
    ;;
dnsmasq | zone | questions) [ $# -le 1 ] || usage ;;
*) usage ;;
esac
zone=${1:-${set[zone]}}
zone=${zone%.}

awk -v format="$cmd" -v zone="$zone" -v count="${set[count]}" -v small="${set[small]}" \
    -v big="${set[big]}" -v records="${set[big_records]}" '
    function big_a(b, i) { return sprintf("127.0.%d.%d", b + 1, i) }
    function big_aaaa(b, i) { return sprintf("2001:db8:%x::%x", b, i) }
    BEGIN {
        small_a = "127.0.0.1"; small_aaaa = "::1"
        if (format == "dnsmasq") {
            printf "address=/%s/%s\naddress=/%s/%s\n", zone, small_a, zone, small_aaaa
            for (b = 0; b < count; b++)
                for (i = 1; i <= records; i++)
                    printf "host-record=%s%d.%s,%s,%s\n", big, b, zone, big_a(b, i), big_aaaa(b, i)
        } else if (format == "zone") {
            for (n = 0; n < count; n++)
                printf "%s%d.%s. A %s\n%s%d.%s. AAAA %s\n", small, n, zone, small_a, small, n, zone, small_aaaa
            for (b = 0; b < count; b++)
                for (i = 1; i <= records; i++)
                    printf "%s%d.%s. A %s\n%s%d.%s. AAAA %s\n", big, b, zone, big_a(b, i), big, b, zone, big_aaaa(b, i)
        } else {
            for (n = 0; n < count; n++) printf "%s%d.%s A\n%s%d.%s AAAA\n", small, n, zone, small, n, zone
        }
    }'
