#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# outbound_live over DNS over TLS, on loopback: one dnsmasq (servers.sh)
# behind stunnel4 as the TLS terminator, or behind DOT_SERVER (the tests'
# own TLS server, for the faults stunnel4 cannot play), each started here
# on free ports and stopped by their pids, also when the check fails: the
# clean-up returns once each is gone (stop_pid.sh), and fails if one is
# not.
#
#   dot_check.sh OUTBOUND_LIVE SERVERS_SH UDP_SILENT CASE ONE_REPLY DOT_SERVER
#
# The test makes its own CA and certificates with openssl in its own
# directory (no key is built in), and checks every certificate strictly:
#   answered     answered over TLS, connections kept (300 queries, more
#                than one connection carries, so later ones resume)
#   pinned       the same with the right --tls-pin, the server given as
#                dnsperf takes it (-s 127.0.0.1 -p PORT -m dot)
#   tls12        the same with a terminator that offers no TLS 1.3
#   closing      a server that closes after each reply (ONE_REPLY run by
#                stunnel4 for each connection): the queries after the first
#                go again on new connections, which resume the session
#   closing_pipelined  the same at 20 in flight: each query the server
#                closed on unanswered goes once more alone, all answered
#   wrong_name, unknown_ca, expired, pin_mismatch
#                every query refused as "tls certificate", and the
#                terminator never finished a handshake nor reached dnsmasq:
#                nothing went in clear
#   stop_handshake  waiters give up while the handshake is pending (a
#                server that never answers it)
#   threads      as answered, over four loops (--threads 4) sharing the
#                client context: the ThreadSanitizer build runs it too
# Against DOT_SERVER:
#   stop_pipelined  waiters give up with queries pipelined on connections,
#                their replies late (--delay-ms)
#   close_notify a server that sends close_notify after 3 replies, its TCP
#                left open: a clean close, every query answered
#   renegotiate  a pinned TLS 1.2 server that asks, after 3 replies, to
#                renegotiate to another key of the same name and CA: refused,
#                nothing answered over that key
#   cut_eof, cut_reset
#                a server that closes (or resets) the connection once the
#                ClientHello is in: every query ends as "tls handshake"
#   wedged       a first connection whose handshake is never answered:
#                it takes no more queries once its own have timed out
#   name_*       the certificate table below: which names a certificate
#                must carry for the authentication name, and the SNI sent
# In each case nothing is left open. Skipped (77) without stunnel4 or
# openssl.
set -euo pipefail
# shellcheck source=/dev/null # live/servers/tunnel.sh, checked on its own
. "$(dirname "$0")/../../../live/servers/tunnel.sh"
live=$1 servers_sh=$2 silent=$3 case=$4 one_reply=${5:-} dot_server=${6:-}
# Absolute paths: the checks run inside the work directory, and the
# cleanup must find servers.sh from there to stop the servers.
abs() { if [ -n "$1" ]; then echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; fi; }
live=$(abs "$live") servers_sh=$(abs "$servers_sh") silent=$(abs "$silent") one_reply=$(abs "$one_reply")
dot_server=$(abs "$dot_server")
for tool in stunnel4 openssl; do
    if ! command -v "$tool" >/dev/null; then
        echo "dot_check $case: skipped: needs $tool (Debian: apt-get install stunnel4 openssl)"
        exit 77
    fi
done
dir=$(mktemp -d)
tunnel=''
peer=''
cleanup() {
    local left=0
    if [ -n "$tunnel" ]; then stop_pid "$tunnel" || left=1; fi
    if [ -n "$peer" ]; then stop_pid "$peer" || left=1; fi
    "$servers_sh" stop "$dir/srv" >/dev/null 2>&1 || left=1
    rm -rf "$dir"
    if [ $left = 1 ]; then
        echo "dot_check $case: a process it started outlived the clean-up"
        exit 1
    fi
}
trap cleanup EXIT
fail() {
    echo "dot_check $case: $*"
    if [ -f "$dir/out" ]; then echo "--- stdout"; cat "$dir/out"; fi
    if [ -f "$dir/err" ]; then echo "--- stderr"; cat "$dir/err"; fi
    if [ -s "$dir/peer.log" ]; then echo "--- the server's log, its last lines"; tail -n 20 "$dir/peer.log"; fi
    if [ -s "$dir/peer.err" ]; then echo "--- the server's stderr"; cat "$dir/peer.err"; fi
    exit 1
}

SERVERS_PARENT=$$ "$servers_sh" start "$dir/srv" "$silent" 1 >/dev/null
backend=$(awk '$1 == "dnsmasq" { print $2; exit }' "$dir/srv/servers")
[ -n "$backend" ] || fail "no dnsmasq started"

# The CA, another CA nobody trusts, and the server's certificates.
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" 2>/dev/null
}
ca ca
ca other
key server.key
openssl req -new -key server.key -out server.csr -subj /CN=dns.test 2>/dev/null
printf 'subjectAltName=DNS:dns.test\n' >ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 \
    -extfile ext -out good.pem 2>/dev/null
openssl x509 -req -in server.csr -CA other.pem -CAkey other.key -set_serial 2 -days 2 \
    -extfile ext -out stranger.pem 2>/dev/null
# Expired: an `openssl ca` run with its dates given, in the past.
mkdir -p db
: >db/index
cat >ca.conf <<EOF
[ca]
default_ca = test
[test]
database = $dir/db/index
new_certs_dir = $dir/db
serial = $dir/db/serial
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = ext
[any]
commonName = supplied
[ext]
subjectAltName = DNS:dns.test
EOF
echo 03 >db/serial
openssl ca -batch -config ca.conf -cert ca.pem -keyfile ca.key -in server.csr \
    -startdate 20200101000000Z -enddate 20200102000000Z -out expired.pem 2>/dev/null ||
    fail "openssl ca could not make the expired certificate"
pin=$(openssl x509 -in good.pem -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
# Another key, certified for the same name by the same CA.
key other.key
openssl req -new -key other.key -out other.csr -subj /CN=dns.test 2>/dev/null
openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -set_serial 4 -days 2 \
    -extfile ext -out other.pem 2>/dev/null

# stunnel4 with CERT in front of dnsmasq's TCP (or `target`) on a free port.
port=
target="connect = $backend"
start_tunnel() { # CERT [EXTRA]
    tunnel_start "$dir" "$target" "$dir/$1" "$dir/server.key" "${2:-}" ||
        fail "stunnel4 did not start on a free port"
}

# DOT_SERVER with CERT (server.key's) and its OPTIONs in front of
# dnsmasq's TCP, on the free port it picks; its log in peer.log.
start_peer() { # CERT [OPTION...]
    [ -x "$dot_server" ] || fail "no DOT_SERVER program given"
    # Made here, not by the child's redirection, so that the first read
    # below never races the child for the file.
    : >"$dir/peer.log"
    : >"$dir/peer.out"
    "$dot_server" "$dir/$1" "$dir/server.key" "${backend##*:}" "$dir/peer.log" "${@:2}" \
        >>"$dir/peer.out" 2>"$dir/peer.err" &
    peer=$!
    # Up to 20 s: a sanitizer build on a loaded machine starts slowly.
    for _ in $(seq 400); do
        port=$(awk '$1 == "port" { print $2 }' "$dir/peer.out")
        [ -n "$port" ] && return 0
        pid_alive "$peer" || break
        sleep 0.05
    done
    fail "dot_server did not start: $(cat "$dir/peer.err")"
}
# How many lines of peer.log are LINE.
logged() { grep -c -x -- "$1" "$dir/peer.log" || true; }

figure() { awk -F: -v k="$1" '$1 == k { gsub(/ /, "", $2); print $2; exit }' "$dir/out"; }
expect() { # LABEL OP VALUE
    local v
    v=$(figure "$1")
    [ -n "$v" ] || fail "no '$1' line in the summary"
    case $2 in
    -eq) [ "$v" -eq "$3" ] ;;
    -ge) [ "$v" -ge "$3" ] ;;
    *) false ;;
    esac || fail "'$1' is $v, expected $2 $3"
}
# The cases that count their query states give them -g 10000 and a
# timeout of seconds: on a loaded machine a handshake under the sanitizers
# can outlast the default give-up (1 s), which would end a query state
# before its answer or its refusal came.
run() {
    timeout 60 "$live" "$@" >"$dir/out" 2>"$dir/err" || fail "outbound_live exited $?"
    expect "serviced queries still open" -eq 0
    expect "sockets still open" -eq 0
    expect "withdrawn waiters called" -eq 0
}

case $case in
answered | pinned | tls12)
    extra=
    if [ "$case" = tls12 ]; then extra="sslVersionMax = TLSv1.2"; fi
    start_tunnel good.pem "$extra"
    pin_arg=() server=(--dot "127.0.0.1:$port")
    if [ "$case" = pinned ]; then pin_arg=(--tls-pin "$pin") server=(-s 127.0.0.1 -p "$port" -m dot); fi
    run "${server[@]}" --tls-ca ca.pem --tls-name dns.test "${pin_arg[@]}" \
        --queries 300 -q 20 -g 10000 --timeout-ms 5000
    expect "query states answered" -eq 300
    expect "socket errors" -eq 0
    expect "tls handshakes" -ge 3
    expect "tls resumed" -ge 1
    expect "datagrams sent" -eq 0
    if [ "$case" = tls12 ]; then
        # What the terminator offers, asked as a client asks (stunnel's log
        # words it differently from one release to the next): 1.2, not 1.3.
        probe() {
            openssl s_client -connect "127.0.0.1:$port" -servername dns.test -CAfile ca.pem \
                -verify_return_error "$@" </dev/null >/dev/null 2>&1
        }
        probe -tls1_2 || fail "the terminator does not speak TLS 1.2"
        if probe -tls1_3; then fail "the terminator offers TLS 1.3"; fi
    fi
    ;;
wrong_name | unknown_ca | expired | pin_mismatch)
    # the case, its certificate, its arguments
    cert=good.pem
    args=(--tls-ca ca.pem --tls-name dns.test)
    case $case in
    wrong_name) args=(--tls-ca ca.pem --tls-name other.test) ;;
    unknown_ca) cert=stranger.pem ;;
    expired) cert=expired.pem ;;
    pin_mismatch) args+=(--tls-pin "$(printf '%s' wrong | openssl dgst -sha256 -binary | base64)") ;;
    esac
    start_tunnel "$cert"
    run --dot "127.0.0.1:$port" "${args[@]}" --queries 20 -q 5 -g 10000 --timeout-ms 5000
    expect "query states answered" -eq 0
    expect "  tls certificate" -eq 20
    expect "tls handshakes" -eq 0
    expect "datagrams sent" -eq 0
    if grep -q "s_connect: connecting" tunnel.log; then fail "the terminator reached dnsmasq"; fi
    if [ "$case" != pin_mismatch ] && grep -q "TLS accepted" tunnel.log; then
        fail "the terminator finished a handshake"
    fi
    ;;
closing | closing_pipelined)
    [ -x "$one_reply" ] || fail "no ONE_REPLY program given"
    target="exec = $one_reply
execArgs = one_reply ${backend%:*} ${backend##*:}"
    start_tunnel good.pem
    # One query a connection, or twenty pipelined on each: those the
    # server closed on unanswered go once more, each alone.
    n=6 c=1
    if [ "$case" = closing_pipelined ]; then n=60 c=20; fi
    # (no big name: ONE_REPLY asks over UDP, where its answer is cut)
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name dns.test --queries "$n" -q "$c" --big-share 0 -g 10000 --timeout-ms 5000
    expect "query states answered" -eq "$n"
    expect "tls handshakes" -ge 2
    expect "tls resumed" -ge 1
    ;;
wedged)
    # The first connection's handshake never answered: once its queries
    # have timed out it takes no more, and the rest go on a new one. (A
    # wedged connection answers none of the 100; the 5 in flight on it
    # time out, and on a loaded machine a few more whose handshake or
    # reply took over the 1 s: 13 in one CI run under sanitizers.)
    start_peer good.pem --stall-first
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name dns.test --queries 100 -q 5 -g 10000 --timeout-ms 1000
    [ "$(logged stalled)" -eq 1 ] || fail "the server stalled $(logged stalled) handshakes, not one"
    expect "query states answered" -ge 80
    expect "tls handshakes" -ge 1
    ;;
stop_handshake)
    # dnsmasq's own TCP port never answers a ClientHello: every handshake
    # is pending when the waiters give up.
    run --dot "$backend" --tls-ca ca.pem --tls-name dns.test --queries 20 -q 10 -g 20 --timeout-ms 2000
    expect "tls handshakes" -eq 0
    expect "query states answered" -eq 0
    ;;
stop_pipelined)
    # Each reply comes 20 ms or more after its query (the server asks
    # the backend one query at a time, each after 20 ms), and each waiter
    # gives up after 2 ms, so that the queries on a connection are
    # pipelined when their waiters give up, and their replies come late.
    # The rate keeps a connection (retired after 100 queries, closed once
    # its last waiter has left) open for a quarter of a second: at 40 in
    # flight and no rate, it lived 8 ms, less than a handshake on a loaded
    # machine, and no handshake of the run ended. The run lasts 3 s
    # whatever the load.
    start_peer good.pem --delay-ms 20
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name dns.test --duration 3 -q 40 -Q 400 -g 2 \
        --timeout-ms 2000
    expect "tls handshakes" -ge 1
    expect "tcp late replies dropped" -ge 1
    ;;
threads)
    start_tunnel good.pem
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name dns.test --queries 400 -q 40 -g 10000 --timeout-ms 5000 \
        --threads 4
    expect "query states answered" -eq 400
    expect "tls handshakes" -ge 4
    ;;
close_notify)
    start_peer good.pem --close-after 3
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name dns.test --queries 9 -q 1 -g 10000 --timeout-ms 3000
    expect "query states answered" -eq 9
    expect "  over TCP" -eq 0
    [ "$(logged close_notify)" -ge 2 ] || fail "the server sent close_notify $(logged close_notify) times, not at least twice"
    ;;
renegotiate)
    start_peer good.pem --renegotiate-after 3 --other other.pem other.key
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name dns.test --tls-pin "$pin" \
        --queries 12 -q 1 -g 10000 --timeout-ms 5000
    [ "$(logged renegotiating)" -ge 1 ] || fail "the server never asked to renegotiate"
    if [ "$(logged renegotiated)" -ne 0 ] || [ "$(logged "reply other")" -ne 0 ]; then
        fail "$(logged renegotiated) renegotiations went through, $(logged "reply other") replies over a key not checked against the pin"
    fi
    expect "query states answered" -ge 9
    # each connection handshook before the server asked: counted, though
    # the link failed after
    expect "tls handshakes" -ge 3
    ;;
cut_eof | cut_reset)
    start_peer good.pem --cut "${case#cut_}"
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name dns.test --queries 10 -q 2 -g 10000 --timeout-ms 5000
    [ "$(logged "cut ${case#cut_}")" -ge 1 ] || fail "the server cut no handshake"
    expect "query states answered" -eq 0
    expect "  tls handshake" -eq 10
    expect "  closed early" -eq 0
    expect "  reset" -eq 0
    ;;
name_*)
    # The certificate table: the certificate's subjectAltName ("-": none)
    # and CN, the authentication name given, whether the certificate is
    # taken for it, and the SNI sent ("none": no SNI).
    row=$(awk -v c="$case" '$1 == c' <<'TABLE'
name_cn_only           -                    dns.test          dns.test           refused   dns.test
name_partial_wildcard  DNS:d*.example.test  dns.example.test  dns.example.test   refused   dns.example.test
name_wildcard          DNS:*.example.test   dns.example.test  dns.example.test   accepted  dns.example.test
name_dns_san_ip        DNS:127.0.0.1        127.0.0.1         127.0.0.1          refused   none
name_ip_san            IP:127.0.0.1         ip.test           127.0.0.1          accepted  none
name_trailing_dot      DNS:dns.test         dns.test          dns.test.          accepted  dns.test
TABLE
    )
    [ -n "$row" ] || fail "no such case"
    read -r _ san cn name verdict sni <<<"$row"
    openssl req -new -key server.key -out name.csr -subj "/CN=$cn" 2>/dev/null
    if [ "$san" = - ]; then : >name.ext; else printf 'subjectAltName=%s\n' "$san" >name.ext; fi
    openssl x509 -req -in name.csr -CA ca.pem -CAkey ca.key -set_serial 5 -days 2 \
        -extfile name.ext -out name.pem 2>/dev/null
    start_peer name.pem
    run --dot "127.0.0.1:$port" --tls-ca ca.pem --tls-name "$name" --queries 10 -q 2 -g 10000 --timeout-ms 5000
    if [ "$verdict" = accepted ]; then
        expect "query states answered" -eq 10
    else
        expect "query states answered" -eq 0
        expect "  tls certificate" -eq 10
        [ "$(logged handshake)" -eq 0 ] || fail "the server finished a handshake"
    fi
    sent=$(awk '$1 == "sni"' "$dir/peer.log" | sort -u)
    [ "$sent" = "sni $sni" ] || fail "for --tls-name $name the SNI sent was '${sent:-nothing}', not '$sni'"
    ;;
*) fail "no such case" ;;
esac
echo "dot_check $case: passed: $(figure "tls handshakes") handshakes, $(figure "tls resumed") resumed"
