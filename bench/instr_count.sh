#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Instructions per operation, counted by callgrind: stable whatever else the
# machine is doing. For each instr_count driver given (a build with and one
# without link-time optimisation, say) and each variant, prints:
#   insert      one link, into a list of up to 1024 entries
#   remove      one withdrawal at a pseudo-random position, with its stop call
#   clear/e     clear of 512 entries, per entry
#   churn K     one churn cycle (withdraw one, link another) over K entries
#   burst clear per entry, for N = 8 .. 65536 (powers of 4)
# and the churn cycle and clear as ratios to the floor (the first variant
# that instr_count --list names), and the hardened build's as ratios to the
# default build.
#
#   instr_count.sh [--quick] [LABEL=]DRIVER...
#
# The counts include the driver's loop around each operation (a few
# instructions, the same for every variant). --quick runs small workloads
# only, to check that the script and the driver still work.
set -euo pipefail

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
[ $# -ge 1 ] || { echo "usage: $0 [--quick] [LABEL=]DRIVER..." >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: valgrind not found" >&2; exit 2; }

if [ $quick = 1 ]; then
    ops_n=64 ops_rounds=4 churn_cycles=2000 burst_total=4096 burst_sizes="8 512"
else
    ops_n=1024 ops_rounds=64 churn_cycles=200000 burst_total=1048576
    burst_sizes="8 32 128 512 2048 8192 32768 65536"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# count DRIVER ARGS... -> lines "phase instructions operations"
count() {
    local driver=$1; shift
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" \
        "$driver" "$@" >"$tmp/ops" 2>"$tmp/vg" || { cat "$tmp/vg" >&2; exit 1; }
    callgrind_annotate --inclusive=yes --threshold=100 "$tmp/cg.out" >"$tmp/ann" 2>/dev/null
    while read -r phase ops; do
        ir=$(awk -v p="phase_$phase<" 'index($0, p) { gsub(",", "", $1); print $1; exit }' "$tmp/ann")
        [ -n "$ir" ] || { echo "$0: no count for phase $phase" >&2; exit 1; }
        echo "$phase $ir $ops"
    done <"$tmp/ops"
}

per_op() { awk -v ph="$1" '$1 == ph { printf "%.1f", $2 / $3 }'; }

for arg in "$@"; do
    label=${arg%%=*}; driver=${arg#*=}
    [ "$label" != "$arg" ] || label=$(basename "$(dirname "$(dirname "$driver")")")
    [ -x "$driver" ] || { echo "$0: $driver is not a program" >&2; exit 2; }
    variants=$("$driver" --list | tr '\n' ' ')
    [ -n "$variants" ] || { echo "$0: $driver --list names no variant" >&2; exit 1; }
    floor=${variants%% *} # the first variant listed
    echo "== $label: instructions per operation =="
    printf '%-18s %8s %8s %8s %9s %9s\n' variant insert remove clear/e "churn 8" "churn 1k"
    declare -A churn8 churn1k clearn
    for v in $variants; do
        ops=$(count "$driver" "$v" ops "$ops_n" "$ops_rounds")
        c8=$(count "$driver" "$v" churn 8 "$churn_cycles" | per_op churn)
        c1k=$(count "$driver" "$v" churn 1024 "$churn_cycles" | per_op churn)
        churn8[$v]=$c8 churn1k[$v]=$c1k
        printf '%-18s %8s %8s %8s %9s %9s\n' "$v" "$(per_op insert <<<"$ops")" \
            "$(per_op remove <<<"$ops")" "$(per_op clear <<<"$ops")" "$c8" "$c1k"
    done
    echo
    printf '%-18s' "clear/e at N"
    for n in $burst_sizes; do printf ' %7s' "$n"; done
    echo
    for v in $variants; do
        printf '%-18s' "$v"
        for n in $burst_sizes; do
            c=$(count "$driver" "$v" burst "$n" $(( burst_total / n > 0 ? burst_total / n : 1 )) | per_op clear)
            clearn[$v.$n]=$c
            printf ' %7s' "$c"
        done
        echo
    done
    echo
    echo "ratios to $floor:"
    for v in $variants; do
        awk -v v="$v" -v a="${churn8[$v]}" -v b="${churn1k[$v]}" -v fa="${churn8[$floor]}" \
            -v fb="${churn1k[$floor]}" \
            'BEGIN { printf "  %-18s churn 8 %5.2fx   churn 1k %5.2fx\n", v, a / fa, b / fb }'
    done
    awk -v a="${churn8[outbound_hardened]}" -v b="${churn1k[outbound_hardened]}" \
        -v fa="${churn8[outbound_list]}" -v fb="${churn1k[outbound_list]}" \
        'BEGIN { printf "hardened over default: churn 8 %5.2fx   churn 1k %5.2fx\n", a / fa, b / fb }'
    echo "clear per entry, largest over smallest across N:"
    for v in $variants; do
        vals=""
        for n in $burst_sizes; do vals="$vals ${clearn[$v.$n]}"; done
        awk -v v="$v" -v s="$vals" 'BEGIN { n = split(s, x, " "); lo = hi = x[1];
            for (i = 2; i <= n; i++) { if (x[i] < lo) lo = x[i]; if (x[i] > hi) hi = x[i] }
            printf "  %-18s %5.2fx\n", v, hi / lo }'
    done
    echo
    unset churn8 churn1k clearn
done
