#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# outbound_live(1) against the program. The page and --help come from the
# same option table, so what is checked is what can drift between them:
# the page renders without a warning and has its sections; its OPTIONS
# name each option --help lists, with the same letter and argument, and
# no other; its EXIT STATUS has --help's statuses in --help's order; and
# every command line of its EXAMPLES is one the program takes (read up to
# a --help put at its end, so nothing is sent).
#
#   man_check.sh OUTBOUND_LIVE PAGE
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 OUTBOUND_LIVE PAGE" >&2; exit 2; }
live=$1
page=$2
fail() { echo "man_check: $*" >&2; exit 1; }
command -v mandoc >/dev/null || fail "mandoc not found (Debian: apt-get install mandoc)"

# The page as text, bold and underlining taken out.
rendered=$(mandoc -T ascii -W warning "$page") || fail "mandoc could not render $page cleanly"
text=${rendered//?$'\b'/}
# section NAME: the lines of a section, without its heading.
section() { awk -v s="$1" '$0 == s {on = 1; next} /^[A-Z]/ {on = 0} on' <<<"$text"; }
for s in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$s" <<<"$text" || fail "the page has no $s section"
done
grep -q 'dnsperf(1)' <<<"$(section "SEE ALSO")" || fail "SEE ALSO does not name dnsperf(1)"

help=$("$live" --help) || fail "$live --help failed"

# Each option as "-x, --name ARG" or "--name ARG", as both write it: on
# the page a tag indented 5 (a short one, as dnsperf's refused letters,
# with its text after two spaces or more); in --help indented 2 or 6, the
# line going on with what the option does (the lines under it are
# indented further).
mapfile -t on_page < <(section OPTIONS | sed -En 's/^ {5}(-([^ ]| [^ ])*).*$/\1/p')
mapfile -t in_help < <(sed -En '/^Exit status:/q; s/^ {2,6}(-)/\1/p' <<<"$help")
[ ${#on_page[@]} -gt 0 ] || fail "the page's OPTIONS list no option"
[ "$(printf '%s\n' "${on_page[@]}" | sort -u | wc -l)" = ${#on_page[@]} ] ||
    fail "the page lists an option twice"
for o in "${on_page[@]}"; do
    n=0
    for h in "${in_help[@]}"; do
        if [ "$h" = "$o" ] || [ "${h#"$o "}" != "$h" ]; then n=$((n + 1)); fi
    done
    [ $n = 1 ] || fail "the page lists '$o', which $n lines of --help start with"
done
[ ${#on_page[@]} = ${#in_help[@]} ] ||
    fail "the page lists ${#on_page[@]} options, --help ${#in_help[@]}"

# Each status a tag indented 5 on the page, a line indented 2 in --help.
page_exits=$(section "EXIT STATUS" | sed -En 's/^ {5}([0-9]+) .*/\1/p' | paste -sd ' ')
help_exits=$(sed -En '/^Exit status:/,$s/^ {2}([0-9]+) .*/\1/p' <<<"$help" | paste -sd ' ')
[ -n "$help_exits" ] || fail "--help lists no exit status"
[ "$page_exits" = "$help_exits" ] ||
    fail "the page's exit statuses are '$page_exits', --help's '$help_exits'"

# The examples' command lines, a line ending in \ joined to the next.
mapfile -t examples < <(section EXAMPLES | sed -e ':a' -e '/\\$/{N;s/\\\n *//;ba' -e '}' |
    sed -n 's/^ *\$ outbound_live \(.*\)$/\1/p')
[ ${#examples[@]} -gt 0 ] || fail "the page's EXAMPLES hold no outbound_live command line"
for e in "${examples[@]}"; do
    read -ra words <<<"$e"
    out=$("$live" "${words[@]}" --help 2>&1 >/dev/null) ||
        fail "the example 'outbound_live $e' is refused: $out"
done
echo "man_check: ${#on_page[@]} options, exit statuses $page_exits, ${#examples[@]} examples taken"
