# Runs outbound_live and checks its summary line by line.
#   cmake -DLIVE=outbound_live -DARGS=servers/args -DCHECK=run|give_up|options -P live_check.cmake
# run:     three dnsmasq servers, a silent port and a closed port, each query
#          state asking two of them: answers, failures, timeouts and
#          socket errors all seen, nothing left open.
# give_up: the same with a give-up time far below the timeout: clients
#          give up and withdraw with clear.
# options: bad command lines exit 2 with a message naming the problem.

include(${CMAKE_CURRENT_LIST_DIR}/../cli_check.cmake)

set(nothing_open
  "withdrawn waiters called: +0\n"
  "serviced queries still open: +0\n"
  "sockets still open: +0\n"
  "bad replies dropped: +[0-9]+\n" # late replies reaching a reused port, under load
  "query states per second: +[1-9][0-9]*\n"
  "latency p50: +[0-9.]+ ms\n"
  "latency p99: +[0-9.]+ ms\n")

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
    "--frobnicate|unknown option '--frobnicate'")
  return()
endif()

file(READ ${ARGS} servers)
string(STRIP "${servers}" servers)
separate_arguments(servers UNIX_COMMAND "${servers}")

if(CHECK STREQUAL "run")
  cli_run(${LIVE} rc out err ${servers} --queries 3000 --servers-per-query 2 --timeout-ms 200
           --give-up-ms 1000 --seed 7)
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
    "timeouts: +[1-9][0-9]* \\([1-9][0-9]* retransmissions\\)\n"
    "socket errors: +[1-9][0-9]*\n"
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
else()
  message(FATAL_ERROR "CHECK must be run, give_up or options")
endif()
