# SPDX-License-Identifier: BSD-2-Clause
# Runs outbound_live and checks its summary line by line.
#   cmake -DLIVE=outbound_live -DSILENT=udp_silent -DARGS=servers/args -DCHECK=<check> \
#         -P live_check.cmake
# run:     three dnsmasq servers, a silent port and a closed port, each query
#          state asking two of them, a tenth of them a name whose answer
#          needs TCP: answers, failures, timeouts, socket errors and TCP
#          fallbacks all seen, nothing left open.
# give_up: the same with a give-up time far below the timeout: clients
#          give up and withdraw with clear.
# out_of_descriptors: the same servers under `ulimit -n 64` with a thousand
#          query states in flight: no new query state once a socket cannot
#          be made, nothing left open, exit 3 and one line naming EMFILE
#          and the limit.
# options: bad command lines (of outbound_live and of udp_silent) exit 2
#          with a message naming the problem;
#          --help states the exit codes; without descriptors for the event
#          loop, exit 3 and one line saying so.

include(${CMAKE_CURRENT_LIST_DIR}/../cli_check.cmake)

set(nothing_open
  "query states not started: +0\n"
  "withdrawn waiters called: +0\n"
  "serviced queries still open: +0\n"
  "sockets still open: +0\n"
  "bad replies dropped: +[0-9]+\n" # late replies reaching a reused port, under load
  "case mismatches: +[0-9]+\n" # as rare as a late reply to a reused port with its ID
  "query states per second: +[1-9][0-9]*\n"
  "latency p50: +[0-9.]+ ms\n"
  "latency p99: +[0-9.]+ ms\n")

string(REPEAT "a" 64 label64)
string(REPEAT "--server 127.0.0.1:53 " 17 seventeen)

if(CHECK STREQUAL "options")
  cli_expect_usage_errors(${LIVE}
    "|no server"
    "--server 127.0.0.1|is not ADDR:PORT"
    "--server [::1]|is not ADDR:PORT"
    "--server 127.0.0.1:0|no port from 1 to 65535"
    "--server 127.0.0.1:65536|no port from 1 to 65535"
    "--server 300.0.0.1:53|is not an IPv4 or bracketed IPv6 literal"
    "--server [::g]:53|is not an IPv4 or bracketed IPv6 literal"
    "--server 192.0.2.1:53|is not a loopback address"
    "--server [2001:db8::1]:53|is not a loopback address"
    "--server=127.0.0.1:53 --queries 12x|--queries: '12x' is not a whole number"
    "--server=127.0.0.1:53 --concurrency=0|--concurrency: '0' is not a whole number"
    "--server=127.0.0.1:53 --timeout-ms -5|--timeout-ms: '-5' is not a whole number"
    "--server=127.0.0.1:53 --zone bad..zone|--zone: 'bad..zone' is not a domain name"
    "--server=127.0.0.1:53 --seed|--seed needs a value"
    "--server=127.0.0.1:53 --big-share 101|--big-share: '101' is not a whole number in range"
    "--frobnicate|unknown option '--frobnicate'"
    "--server=127.0.0.1:53 --zone ${label64}.test|--zone: '${label64}.test' has a label of 64 octets, over 63"
    "--server 127.255.255.255:53|is the loopback broadcast address"
    "${seventeen} --concurrency 65536 --queries 65536|--concurrency 65536 x 17 servers per query is over 1048576 entries")

  cli_run(${LIVE} rc out err --help)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\nexit status:\n  0  a clean run\n  1  a broken contract"
     OR NOT out MATCHES "\n  2  a bad command line\n  3  the program could not do its job"
     OR NOT out MATCHES "at most 1048576"
     OR NOT out MATCHES "--big-share P: percent of query states [^\n]*\n[^\n]*needs TCP \\(default 5\\)")
    message(FATAL_ERROR "outbound_live --help: exit ${rc}, it says:\n${out}${err}")
  endif()

  # Some small descriptor limit leaves too few for the event loop (which
  # limit depends on the build: the sanitizers take some descriptors, and
  # below them the program cannot start at all).
  set(loop_refused "")
  foreach(n RANGE 3 16)
    cli_run(sh rc out err -c "ulimit -n ${n} && exec \"$0\" \"$@\"" ${LIVE}
            --server 127.0.0.1:9 --queries 1)
    if(rc EQUAL 3 AND err MATCHES "^outbound_live: cannot make the event loop: EMFILE "
       AND err MATCHES "descriptor limit ${n}\n$")
      set(loop_refused ${n})
      break()
    endif()
    if(rc EQUAL 139 OR rc MATCHES "Segmentation")
      message(FATAL_ERROR "outbound_live under ulimit -n ${n}: ${rc}\n${err}")
    endif()
  endforeach()
  if(loop_refused STREQUAL "")
    message(FATAL_ERROR "no descriptor limit from 3 to 16 made outbound_live report that it "
                        "cannot make the event loop (exit 3)")
  endif()
  # The silent port's helper, with its own command line.
  cli_expect_usage_errors(${SILENT}
    "|usage: udp_silent ADDR"
    "127.0.0.1 0|SECONDS: '0' is not a whole number from 1 to 86400"
    "127.0.0.1 5x|SECONDS: '5x' is not a whole number"
    "127.0.0.1 -3|SECONDS: '-3' is not a whole number"
    "127.0.0.1 86401|SECONDS: '86401' is not a whole number")
  return()
endif()

file(READ ${ARGS} servers)
string(STRIP "${servers}" servers)
separate_arguments(servers UNIX_COMMAND "${servers}")

if(CHECK STREQUAL "run")
  cli_run(${LIVE} rc out err ${servers} --queries 3000 --servers-per-query 2 --timeout-ms 200
           --give-up-ms 1000 --seed 7 --big-share 10)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live exited ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live's summary" "${out}"
    "== 3000 query states, 5 servers \\(2 asked by each\\)"
    "query states answered: +[1-9][0-9]*\n"
    "query states failed: +[1-9][0-9]*\n"
    "entries linked: +6000\n"
    "stop calls: +6000\n"
    "serviced queries shared: +[1-9][0-9]*\n"
    "replies delivered: +[1-9][0-9]*\n"
    "tcp fallbacks: +[1-9][0-9]*\n"
    "tcp replies: +[1-9][0-9]*\n"
    "timeouts: +[1-9][0-9]* \\([1-9][0-9]* retransmissions\\)\n"
    "socket errors: +[1-9][0-9]*\n"
    "  refused: +[1-9][0-9]*\n"
    "  out of descriptors or buffers: +0\n"
    "  not permitted: +0\n"
    "  reset: +0\n"
    "  closed early: +0\n"
    ${nothing_open})
elseif(CHECK STREQUAL "give_up")
  cli_run(${LIVE} rc out err ${servers} --queries 500 --concurrency 64 --servers-per-query 2
           --timeout-ms 5000 --give-up-ms 50 --seed 3)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live exited ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live's summary" "${out}"
    "query states answered: +[1-9][0-9]*\n"
    "query states given up: +[1-9][0-9]*\n"
    "entries withdrawn by clear: +[1-9][0-9]* \\([1-9][0-9]* clears\\)\n"
    "entries linked: +1000\n"
    "stop calls: +1000\n"
    "timeouts: +0 "
    ${nothing_open})
elseif(CHECK STREQUAL "out_of_descriptors")
  cli_run(sh rc out err -c "ulimit -n 64 && exec \"$0\" \"$@\"" ${LIVE} ${servers}
          --queries 20000 --concurrency 1024 --servers-per-query 2 --timeout-ms 200 --seed 5)
  if(NOT rc EQUAL 3)
    message(FATAL_ERROR "outbound_live under ulimit -n 64 exited ${rc}, not 3\n${out}${err}")
  endif()
  if(NOT err MATCHES "^outbound_live: stopped, out of descriptors, buffers or memory: EMFILE \\([^)]*\\); descriptor limit 64\n$")
    message(FATAL_ERROR "outbound_live under ulimit -n 64: not one line naming EMFILE and the "
                        "limit:\n${err}")
  endif()
  cli_expect_lines("outbound_live's summary" "${out}"
    "query states not started: +[1-9][0-9]*\n"
    "  out of descriptors or buffers: +[1-9][0-9]*\n"
    "withdrawn waiters called: +0\n"
    "serviced queries still open: +0\n"
    "sockets still open: +0\n")
  if(out MATCHES "FAILED")
    message(FATAL_ERROR "outbound_live under ulimit -n 64 broke its contract:\n${out}")
  endif()
else()
  message(FATAL_ERROR "CHECK must be run, give_up, out_of_descriptors or options")
endif()
