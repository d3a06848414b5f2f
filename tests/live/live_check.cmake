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
# duration: --duration with no --queries: the run ends on time, exit 0,
#          those in flight cut off and nothing left open; --interval's
#          progress lines on stderr meanwhile.
# options: bad command lines (of outbound_live and of udp_silent) exit 2
#          with a message naming the problem;
#          the option table against --help and the parser; --help states
#          the exit statuses; without descriptors for the event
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

  cli_expect_usage_errors(${LIVE}
    "--server 127.0.0.1:53 stray|'stray': outbound_live takes no operands"
    "--server 127.0.0.1:53 -- --queries 5|'--queries': outbound_live takes no operands"
    "--server 127.0.0.1:53 -x|unknown option '-x'"
    "--server 127.0.0.1:53 --help=yes|--help takes no value"
    "--server 127.0.0.1:53 -n|-n needs a value"
    "--server 127.0.0.1:53 --server 127.0.0.2:53 -k 3|--servers-per-query 3 is over the number of servers given, 2\n$")

  # The option table against --help and the parser: every option --help
  # lists is taken in its long and short forms, and a number is taken at
  # both ends of the range --help gives and refused, naming that range,
  # just outside it. An option taken shows in the parser going on to the
  # next one, an unknown option.
  cli_run(${LIVE} rc out err --help)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "outbound_live --help: exit ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live --help" "${out}"
    "\nExit status:\n  0    a clean run"
    "\n  1    a broken contract \\(left open, a withdrawn waiter called back,\n"
    "\n  2    a bad command line\n"
    "\n  3    could not do its job \\(no event loop or c-ares, out of\n"
    "\n  130  SIGINT: summary printed, then death by that signal\n"
    "\n  143  SIGTERM: the same\n"
    "C x K at most 1048576\n"
    "--big-share P +percent asking one of the big names \\(answers need TCP\\)\n +\\(0 to 100; default 5\\)")
  string(REPLACE ";" "," help "${out}")
  string(REPLACE "\n" ";" help "${help}")
  set(option "")
  set(seen 0)
  foreach(line IN LISTS help)
    if(line MATCHES "^  (-(.), |    )--([a-z-]+)( ([A-Z:]+))? ")
      set(short "${CMAKE_MATCH_2}")
      set(option "${CMAKE_MATCH_3}")
      set(arg "${CMAKE_MATCH_5}")
      math(EXPR seen "${seen} + 1")
      if(arg STREQUAL "")
        cli_run(${LIVE} rc o e --${option})
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "outbound_live --${option}: exit ${rc}\n${e}")
        endif()
        set(option "")
      endif()
      continue()
    endif()
    if(option STREQUAL "")
      continue()
    endif()
    set(values "")
    if(line MATCHES "^ +\\((seconds, )?([0-9.]+) to ([0-9]+), default [^)]+\\)$")
      set(low "${CMAKE_MATCH_2}")
      set(high "${CMAKE_MATCH_3}")
      set(values "${low}" "${high}")
      set(range "in range ${low} to ${high}")
      if(CMAKE_MATCH_1)
        set(below 0)
      elseif(low GREATER 0)
        math(EXPR below "${low} - 1")
      else()
        set(below "")
      endif()
      foreach(bad ${below} "${high}0")
        cli_expect_usage_errors(${LIVE} "--server 127.0.0.1:53 --${option} ${bad}|--${option}: '${bad}' is not a [a-z ]+ ${range}\n$")
      endforeach()
    elseif(option STREQUAL "server")
      set(values 127.0.0.1:53)
    elseif(option STREQUAL "zone")
      set(values example.test)
    else()
      message(FATAL_ERROR "outbound_live --help: no range or default for --${option}:\n${line}")
    endif()
    foreach(v ${values})
      set(forms "--${option} ${v}" "--${option}=${v}")
      if(NOT short STREQUAL "")
        list(APPEND forms "-${short} ${v}")
      endif()
      foreach(form ${forms})
        cli_expect_usage_errors(${LIVE} "--server 127.0.0.1:53 ${form} --frobnicate|unknown option '--frobnicate'")
      endforeach()
    endforeach()
    set(option "")
  endforeach()
  if(seen LESS 13)
    message(FATAL_ERROR "outbound_live --help lists ${seen} options, not 13:\n${out}")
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
elseif(CHECK STREQUAL "duration")
  cli_run(${LIVE} rc out err ${servers} --servers-per-query 2 --timeout-ms 200 --duration 1.2
          --interval 0.25)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live --duration 1.2 exited ${rc}, not 0\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live --duration's summary" "${out}"
    "== [1-9][0-9]* query states, 5 servers \\(2 asked by each\\)"
    "\nquery states cut off: +[1-9][0-9]*\n"
    "\nended by --duration: query states in flight cut off\n"
    ${nothing_open})
  string(REGEX MATCHALL "outbound_live: [0-9]+\\.[0-9] s: [0-9]+ done, [0-9]+/s, [0-9]+ answered, [0-9]+ failed, [0-9]+ in flight\n" lines "${err}")
  list(LENGTH lines n)
  if(n LESS 3 OR out MATCHES "FAILED")
    message(FATAL_ERROR "outbound_live --interval 0.25 for 1.2 s: ${n} progress lines:\n${err}${out}")
  endif()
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
  message(FATAL_ERROR "CHECK must be run, give_up, duration, out_of_descriptors or options")
endif()
