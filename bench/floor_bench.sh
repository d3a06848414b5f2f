#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# outbound_live against its floor (bench/floor.c: only the kernel's work of
# one query per fresh socket), side by side, against one Knot DNS server
# (knotd: UDP and TCP workers on SO_REUSEPORT sockets, so its TCP listener
# keeps up) on 64 loopback addresses, serving the question set both
# programs ask (live/servers/question_set.conf: q0, q1, ... and big0,
# big1, ... under its zone; a big name's records do not fit in a UDP reply
# of 1232 octets: TC, then TCP):
#   - serviced queries per second at 1, 64 and 256 in flight, every answer
#     over UDP: the floor and outbound_live in both UDP modes (fresh: a
#     socket a query, as the floor; renewed: sockets kept, their ports
#     renewed: --udp-sockets) alternating, 3 rounds, the median of the
#     paired ratios of each mode over the floor; CPU time (user + system) per serviced
#     query for both, and the share of it spent in the kernel. A round's
#     queries run in 5 slices, the two programs alternating slice by slice
#     (the order swapped every slice), and a round's rate is its slices'
#     serviced queries over their seconds: on a shared machine the rate
#     drifts within seconds, and the slices meet the same drift;
#   - the TCP fallback: at 64 in flight, a tenth and then every query
#     asking a big name, each beside none, 3 rounds alternating: the extra
#     CPU per fallback for both, their ratio, and the connections opened
#     per fallback (the floor opens one for each; outbound_live shares
#     them). With OUTBOUND_LIVE_BEFORE=PROGRAM (an outbound_live built
#     from an earlier commit, one connection per fallback), that program
#     runs beside them as "before";
#   - callgrind: instructions per query state of outbound_live in each
#     mode (and per query of the floor) at 64 in flight, big share 0 and
#     10, and the list's share of the live program's instructions.
# Each query state of outbound_live asks one server (--servers-per-query 1),
# drawn at random (--race) as the floor draws its server for each query.
#
# With --threads, in place of all that (knotd with 8 UDP workers: with 4
# it limits the run from 4 threads on): outbound_live on one thread at 64
# in flight, with --threads 4 at 256 (64 a loop, four times the queries),
# and four processes of the one-thread run side by side, alternating, 3
# rounds: query states per second of each (for the four processes, the
# sum of theirs), the medians, and the medians of the paired ratios.
#
# With --tcp, the TCP fallback alone; with --udp, the UDP runs alone.
# OUTBOUND_LIVE_BEFORE runs beside the others in the UDP runs too.
#
#   floor_bench.sh [--quick] [--threads|--tcp|--udp] BUILD_DIR     (a Release build with the live example: build/bench)
#
# Where the machine has 3 cores or more (those this process may run on),
# the client runs on the last of them, every program in turn, and the
# server on the others, so that neither meets the other on a core; with
# --threads nothing is pinned.
#
# Starts the server itself on a free port it picks, waits until every
# address answers over UDP and TCP, and stops exactly that process, by its
# id, when it ends, also on failure. Every run is bounded in count and time.
# --quick makes every run small, to check that the script still works.
set -euo pipefail
# Debian installs the servers in /usr/sbin, which a user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin

quick=0 threads=0 tcp_only=0 udp_only=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
if [ "${1:-}" = "--threads" ]; then threads=1; shift; fi
if [ "${1:-}" = "--tcp" ]; then tcp_only=1; shift; fi
if [ "${1:-}" = "--udp" ]; then udp_only=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--quick] [--threads|--tcp|--udp] BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
live=$build/live/tool/outbound_live
floor=$build/bench/floor
for tool in knotd valgrind callgrind_annotate; do
    command -v $tool >/dev/null || { echo "$0: $tool not found (apt-get install knot valgrind)" >&2; exit 2; }
done
[ -x "$live" ] || { echo "$0: no $live (configure with OUTBOUND_LIST_BUILD_LIVE=ON)" >&2; exit 2; }
[ -x "$floor" ] || { echo "$0: no $floor (configure with OUTBOUND_LIST_BUILD_BENCH=ON)" >&2; exit 2; }

addresses=64 rounds=3
if [ $quick = 1 ]; then
    queries=2000 tcp_queries=500 cg_queries=300 slices=1
else
    queries=100000 tcp_queries=30000 cg_queries=5000 slices=5
fi

# The cores this process may run on, one number a line.
cpus() {
    taskset -cp $$ | sed 's/.*: *//' | tr ',' '\n' |
        awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}
client=() server=()
if [ $threads = 0 ] && command -v taskset >/dev/null; then
    mapfile -t allowed < <(cpus)
    if [ ${#allowed[@]} -ge 3 ]; then
        last=${allowed[-1]}
        client=(taskset -c "$last")
        server=(taskset -c "$(IFS=,; echo "${allowed[*]:0:${#allowed[@]}-1}")")
    fi
fi

# shellcheck source=/dev/null # live/servers/knot.sh, checked on its own
. "$src/live/servers/knot.sh"
tmp=$(mktemp -d)
knot=
trap 'if [ -n "$knot" ]; then stop_pid "$knot" || true; fi; rm -rf "$tmp"' EXIT

# True when the server at addr:port answers a query over UDP and one over TCP.
answers() {
    "$floor" --server "$1" --queries 1 --timeout-ms 300 --seconds 2 >/dev/null 2>&1 &&
        "$floor" --server "$1" --queries 1 --big-share 100 --timeout-ms 300 --seconds 2 >/dev/null 2>&1
}

udp_workers=4
[ $threads = 0 ] || udp_workers=8
knot_start "$tmp" "$addresses" "    udp-workers: $udp_workers
    tcp-workers: 4
    background-workers: 1
    tcp-reuseport: on" "" "" answers "${server[@]}" ||
    { echo "$0: could not start knotd: $(tail -1 "$tmp/knotd.out" "$tmp/knot.log" 2>/dev/null)" >&2; exit 1; }
servers=("${knot_servers[@]}")

sargs=()
for s in "${servers[@]}"; do sargs+=(--server "$s"); done
largs=("${sargs[@]}" --servers-per-query 1 --race --timeout-ms 2000 --give-up-ms 5000)
fargs=("${sargs[@]}" --timeout-ms 2000 --seconds 300)

field() { awk -v k="$1" 'index($0, k) == 1 { sub(/^[^:]*: */, ""); print $1; exit }' "$2"; }
need() { # field NAME from FILE, or a line naming what is missing
    local v
    v=$(field "$1" "$2")
    [ -n "$v" ] || { echo "$0: no '$1' line in the output of $3" >&2; cat "$2" >&2; exit 1; }
    echo "$v"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

before=${OUTBOUND_LIVE_BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || { echo "$0: OUTBOUND_LIVE_BEFORE=$before is not a program" >&2; exit 2; }

# Runs one program; sets sq (serviced queries done), qps (serviced queries
# per second), secs (the seconds they took, start-up aside), cpu (user +
# system seconds of the process), sys, fb (TCP fallbacks), conns
# (TCP connections opened: one a fallback where the summary has no such
# line) and to (timeouts).
run() { # floor|fresh|renewed|before CONCURRENCY QUERIES BIG_SHARE
    local what=$1 c=$2 n=$3 big=$4 out=$tmp/out err=$tmp/err times=$tmp/times TIMEFORMAT='%3U %3S' u
    local program=$live mode=()
    [ "$what" = before ] && program=$before
    if [ "$what" = fresh ] || [ "$what" = renewed ]; then mode=(--udp-sockets "$what"); fi
    if [ "$what" = floor ]; then
        { time "${client[@]}" "$floor" "${fargs[@]}" --queries "$n" --concurrency "$c" --big-share "$big" >"$out" 2>"$err"; } \
            2>"$times" || { echo "$0: the floor failed: $(cat "$err")" >&2; exit 1; }
        sq=$(( $(need "queries answered" "$out" floor) + $(need "timeouts" "$out" floor) ))
        qps=$(need "serviced queries per second" "$out" floor)
    else
        { time "${client[@]}" "$program" "${largs[@]}" "${mode[@]}" --queries "$n" --concurrency "$c" --big-share "$big" >"$out" 2>"$err"; } \
            2>"$times" || { echo "$0: $program failed: $(cat "$err")" >&2; cat "$out" >&2; exit 1; }
        sq=$(need "serviced queries made" "$out" outbound_live)
        qps=$(calc %.0f "$sq * $(need "query states per second" "$out" outbound_live) / $n")
    fi
    secs=$(calc %.6f "$sq / $qps")
    fb=$(need "tcp fallbacks" "$out" "$what")
    conns=$(field "tcp connections opened" "$out")
    conns=${conns:-$fb}
    to=$(need "timeouts" "$out" "$what")
    read -r u sys <"$times"
    cpu=$(calc %.6f "$u + $sys")
}

# Query states per second of one outbound_live run, or the line naming
# why it failed.
live_rate() { # OUT ARGS...
    local out=$1
    shift
    "$live" "${largs[@]}" "$@" >"$out" 2>"$out.err" ||
        { echo "$0: outbound_live $* failed: $(cat "$out.err")" >&2; cat "$out" >&2; exit 1; }
    need "query states per second" "$out" outbound_live
}

if [ $threads = 1 ]; then
    echo "== outbound_live: 1 thread, 4 threads, 4 processes: knotd on $addresses loopback addresses, $(nproc) cores =="
    echo "   $queries query states a loop at 64 in flight (4 threads: $((4 * queries)) at 256), $rounds rounds"
    one=() four=() procs=() r_one=() r_procs=()
    for r in $(seq "$rounds"); do
        order="one four procs"
        [ $((r % 2)) = 0 ] && order="procs four one"
        for what in $order; do
            case $what in
            one) q1=$(live_rate "$tmp/one" --queries "$queries" --concurrency 64) ;;
            four) q4=$(live_rate "$tmp/four" --queries $((4 * queries)) --concurrency 256 --threads 4) ;;
            procs)
                pids=()
                for p in 1 2 3 4; do
                    "$live" "${largs[@]}" --queries "$queries" --concurrency 64 --seed "$p" \
                        >"$tmp/proc$p" 2>"$tmp/proc$p.err" &
                    pids+=($!)
                done
                for p in 1 2 3 4; do
                    wait "${pids[$((p - 1))]}" ||
                        { echo "$0: outbound_live process $p failed: $(cat "$tmp/proc$p.err")" >&2; exit 1; }
                done
                qp=0
                for p in 1 2 3 4; do qp=$((qp + $(need "query states per second" "$tmp/proc$p" outbound_live))); done ;;
            esac
        done
        one+=("$q1") four+=("$q4") procs+=("$qp")
        r_one+=("$(calc %.4f "$q4 / $q1")") r_procs+=("$(calc %.4f "$q4 / $qp")")
        echo "  round $r: 1 thread $q1/s, 4 threads $q4/s, 4 processes $qp/s"
    done
    printf '%-22s %14s\n' "" "query states/s"
    printf '%-22s %14s\n' "1 thread, 64" "$(median "${one[@]}")" "4 threads, 256" "$(median "${four[@]}")" \
        "4 processes, 64 each" "$(median "${procs[@]}")"
    printf '4 threads over 1 thread: %.2fx; over 4 processes: %.2fx (medians of the paired ratios)\n' \
        "$(median "${r_one[@]}")" "$(median "${r_procs[@]}")"
    exit 0
fi

programs="floor fresh renewed${before:+ before}"
if [ $tcp_only = 0 ]; then
echo "== outbound_live beside the floor: knotd on $addresses loopback addresses, $(nproc) cores =="
echo "   $queries queries a round (query states for the live program, one server each) in $slices slices, $rounds rounds"
echo "   fresh, renewed: outbound_live --udp-sockets fresh, renewed"
if [ ${#client[@]} -gt 0 ]; then
    echo "   client on core ${client[2]}, knotd on cores ${server[2]}"
else
    echo "   nothing pinned: fewer than 3 cores"
fi
echo
printf '%-12s %-8s %12s %12s %10s %12s %12s %10s %10s %10s\n' "in flight" "program" "floor q/s" "q/s" \
    "/floor" "floor us/q" "us/q" "cpu x" "floor sys" "sys"
detail=
for c in 1 64 256; do
    declare -A ratios=() pq=() pc=() ps=() cr=()
    timeouts=0
    for r in $(seq "$rounds"); do
        declare -A q_of=() us_of=() n_of=() s_of=() c_of=() k_of=()
        for slice in $(seq "$slices"); do
            order=$programs
            [ $(((r * slices + slice) % 2)) = 0 ] && order=$(tr ' ' '\n' <<<"$programs" | tac | tr '\n' ' ')
            for what in $order; do
                run "$what" "$c" $((queries / slices)) 0
                timeouts=$((timeouts + to))
                n_of[$what]=$((${n_of[$what]:-0} + sq))
                s_of[$what]=$(calc %.6f "${s_of[$what]:-0} + $secs")
                c_of[$what]=$(calc %.6f "${c_of[$what]:-0} + $cpu")
                k_of[$what]=$(calc %.6f "${k_of[$what]:-0} + $sys")
            done
        done
        for what in $programs; do
            q_of[$what]=$(calc %.0f "${n_of[$what]} / ${s_of[$what]}")
            us_of[$what]=$(calc %.3f "1e6 * ${c_of[$what]} / ${n_of[$what]}")
            pq[$what]+="${q_of[$what]} " pc[$what]+="${us_of[$what]} "
            ps[$what]+="$(calc %.3f "${k_of[$what]} / ${c_of[$what]}") "
        done
        for what in $programs; do
            [ "$what" = floor ] && continue
            ratios[$what]+="$(calc %.4f "${q_of[$what]} / ${q_of[floor]}") "
            cr[$what]+="$(calc %.4f "${us_of[$what]} / ${us_of[floor]}") "
        done
        detail+="  round $r at $c in flight:$(for what in $programs; do printf ' %s %s/s' "$what" "${q_of[$what]}"; done)"$'\n'
        unset q_of us_of n_of s_of c_of k_of
    done
    for what in $programs; do
        [ "$what" = floor ] && continue
        # shellcheck disable=SC2086 # the lists are words
        printf '%-12s %-8s %12s %12s %9.2fx %12.1f %12.1f %9.2fx %9.0f%% %9.0f%%\n' "$c" "$what" \
            "$(median ${pq[floor]})" "$(median ${pq[$what]})" "$(median ${ratios[$what]})" \
            "$(median ${pc[floor]})" "$(median ${pc[$what]})" "$(median ${cr[$what]})" \
            "$(calc %.1f "100 * $(median ${ps[floor]})")" "$(calc %.1f "100 * $(median ${ps[$what]})")"
    done
    unset ratios pq pc ps cr
    [ "$timeouts" = 0 ] || echo "  (timeouts at $c in flight, all runs: $timeouts)"
done
echo "(medians over $rounds rounds; /floor and cpu x are medians of the paired ratios, a round's"
echo " slices added up; us/q is CPU time, user + system, per serviced query; sys is the kernel's share of it)"
printf '%s' "$detail"

echo
fi
[ $udp_only = 0 ] || exit 0

for share in 10 100; do
    echo "== TCP fallback: $tcp_queries queries at 64 in flight, big share $share beside 0, $rounds rounds =="
    printf '%-8s %12s %12s %11s %13s %14s %18s\n' "" "q/s, big 0" "q/s, big $share" "fallbacks" \
        "connections" "conns/fallback" "extra us/fallback"
    declare -A x=() q0s=() q1s=() fbs=() cs=() ratio=() last=()
    for r in $(seq "$rounds"); do
        order=$programs
        [ $((r % 2)) = 0 ] && order=$(tr ' ' '\n' <<<"$programs" | tac | tr '\n' ' ')
        for what in $order; do
            run "$what" 64 "$tcp_queries" 0
            sq0=$sq cpu0=$cpu q0=$qps
            run "$what" 64 "$tcp_queries" "$share"
            [ "$fb" -gt 0 ] || { echo "$0: $what made no TCP fallback at big share $share" >&2; exit 1; }
            # the run's extra CPU over the same serviced queries answered over UDP
            extra=$(calc %.3f "1e6 * ($cpu - $cpu0 * $sq / $sq0) / $fb")
            x[$what]+="$extra " q0s[$what]+="$q0 " q1s[$what]+="$qps " fbs[$what]+="$fb "
            cs[$what]+="$conns "
            last[$what]=$extra
        done
        for what in $programs; do
            [ "$what" = floor ] && continue
            ratio[$what]+="$(calc %.4f "${last[$what]} / ${last[floor]}") "
        done
    done
    for what in $programs; do
        # shellcheck disable=SC2086 # the lists are words
        printf '%-8s %12s %12s %11s %13s %14.3f %18.1f\n' "$what" "$(median ${q0s[$what]})" \
            "$(median ${q1s[$what]})" "$(median ${fbs[$what]})" "$(median ${cs[$what]})" \
            "$(calc %.6f "$(median ${cs[$what]}) / $(median ${fbs[$what]})")" "$(median ${x[$what]})"
    done
    for what in $programs; do
        [ "$what" = floor ] && continue
        # shellcheck disable=SC2086
        printf 'extra CPU per fallback, %s over floor: %.2fx (median of the paired ratios)\n' "$what" \
            "$(median ${ratio[$what]})"
    done
    unset x q0s q1s fbs cs ratio last
    echo
done
[ $tcp_only = 0 ] || exit 0

# Instructions, counted by callgrind: user space only, stable under load.
echo
echo "== callgrind: $cg_queries query states at 64 in flight =="
printf '%-10s %-8s %16s %16s %12s %14s %14s\n' "big share" "mode" "live instr" "per state" "list share" \
    "floor instr" "per query"
for big in 0 10; do
    for mode in fresh renewed; do
        valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.live" "$live" "${sargs[@]}" --servers-per-query 1 --race \
            --udp-sockets "$mode" \
            --queries "$cg_queries" --concurrency 64 --big-share "$big" --timeout-ms 5000 --give-up-ms 20000 \
            >"$tmp/cg.stdout" 2>"$tmp/cg.stderr" || { cat "$tmp/cg.stderr" "$tmp/cg.stdout" >&2; exit 1; }
        callgrind_annotate --threshold=100 "$tmp/cg.live" >"$tmp/cg.txt" 2>/dev/null
        read -r total list < <(awk '
            /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
            /outbound_list_[a-z]+([^a-z_]|$)/ { gsub(",", "", $1); list += $1 }
            END { print total, list + 0 }' "$tmp/cg.txt")
        valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.floor" "$floor" "${sargs[@]}" \
            --queries "$cg_queries" --concurrency 64 --big-share "$big" --timeout-ms 5000 --seconds 300 \
            >"$tmp/cgf.stdout" 2>"$tmp/cgf.stderr" || { cat "$tmp/cgf.stderr" >&2; exit 1; }
        ftotal=$(callgrind_annotate --threshold=100 "$tmp/cg.floor" 2>/dev/null |
            awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
        printf '%-10s %-8s %16s %16.0f %11.3f%% %14s %14.0f\n' "$big%" "$mode" "$total" "$(calc %.1f "$total / $cg_queries")" \
            "$(calc %.4f "100 * $list / $total")" "$ftotal" "$(calc %.1f "$ftotal / $cg_queries")"
        echo "  live: $(field "serviced queries made" "$tmp/cg.stdout") serviced queries," \
            "$(field "tcp fallbacks" "$tmp/cg.stdout") tcp fallbacks; floor: $(field "tcp fallbacks" "$tmp/cgf.stdout") tcp fallbacks"
    done
done
