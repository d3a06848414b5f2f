# SPDX-License-Identifier: BSD-2-Clause
# Runs outbound_live and checks its summary line by line.
#   cmake -DLIVE=outbound_live -DSILENT=udp_silent -DARGS=servers/args -DCHECK=<check> \
#         -P live_check.cmake
# run:     three dnsmasq servers, a silent port and a closed port, each query
#          state asking two of them at once (--race), a tenth of them a name
#          whose answer needs TCP: answers, failures, timeouts, socket
#          errors and TCP fallbacks all seen, nothing left open.
# staggered: the same servers asked one at a time (the default): every
#          query state answered, fewer entries linked than with --race, as
#          many stop calls as entries, the servers that never answer asked
#          least, nothing left open.
# give_up: the run's with a give-up time far below the timeout: clients
#          give up and withdraw with clear.
# out_of_descriptors: the same servers under `ulimit -n 64` with a thousand
#          query states in flight: no new query state once a socket cannot
#          be made, nothing left open, exit 3 and one line naming EMFILE
#          and the limit.
# duration: --duration with no --queries: the run ends on time, exit 0,
#          those in flight cut off and nothing left open; --interval's
#          progress lines on stderr meanwhile.
# json:    --json with --interval: the report parsed back and compared figure
#          by figure with the text summary (json_check.sh), the interval
#          samples in it, and plot.sh drawing a PNG from it.
# figures: the queries sent, completed and lost against runs that know
#          them: a silent server alone (every query lost, and one line on
#          stderr saying that none completed), a silent server beside a
#          dnsmasq one query state at a time (lost: the silent one's
#          serviced queries), and names in and out of the servers' zone
#          (NOERROR and REFUSED by halves) with --json -, the JSON on
#          stdout and the summary on stderr, each checked by json_check.sh,
#          and no file named "-"; --json - into a full disk fails (exit 3).
# rate:    --rate with --duration: at most rate x the run's time + 1 query
#          states started, as the JSON report gives both.
# dnsperf: dnsperf's letters and data file against one server: -l ends
#          the sending, -S prints progress on stdout, -Q bounds the rate;
#          -m tcp asks over TCP only.
# names:   --names with a small file: its questions asked (the zone given,
#          which the servers refuse, is not), every query state answered,
#          the big name's over TCP.
# names_json: --names FILE where FILE's path is not UTF-8, with --json:
#          the report written all the same, each invalid octet of the
#          path in it as U+FFFD, and a clean run (a closed port, no
#          servers needed).
# threads: the run's servers and options with --threads 4: the figures of
#          the four loops add up (entries linked, withdrawn and stop calls;
#          answered, failed, given up and cut off to the query states),
#          nothing left open.
# threads_json: --threads 4 with --json and --interval: the report parsed
#          back against the text summary (json_check.sh), the progress
#          lines summed across the threads in its samples.
# readme:  live/README.md's sample summary against a run of the command
#          above it: the same lines in the same order, the figures, the
#          servers' addresses and the padding aside.
# options: bad command lines (of outbound_live and of udp_silent) exit 2
#          with a message naming the problem;
#          the ranges --help gives against the parser; --help states
#          the exit statuses; without descriptors for the event
#          loop, exit 3 and one line saying so.

include(${CMAKE_CURRENT_LIST_DIR}/../../cli_check.cmake)
# jq reads the JSON report back, gnuplot draws it: in CI's install line,
# not in the README's; without them these checks say so and are skipped.
set(tools_json jq gnuplot)
set(tools_rate jq)
set(tools_figures jq)
set(tools_threads_json jq)
set(tools_names_json jq)
set(tools_dnsperf jq)
foreach(tool IN LISTS tools_${CHECK})
  find_program(have_${tool} ${tool})
  if(NOT have_${tool})
    message("live_check: skipped: needs ${tool} (Debian: apt-get install jq gnuplot-nox)")
    return()
  endif()
endforeach()
set(work ${CMAKE_CURRENT_BINARY_DIR}/live_check_${CHECK})
# the same path as a regular expression matches it: build directories
# such as build/ci/g++-17-test hold characters a pattern reads otherwise
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" work_re "${work}")
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

# Runs json_check.sh on a run's text summary and JSON report.
function(expect_json_matches out json)
  file(WRITE ${work}/summary.txt "${out}")
  cli_run(${CMAKE_CURRENT_LIST_DIR}/json_check.sh rc o e ${work}/summary.txt ${json})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the JSON report differs from the text summary: ${o}${e}\n${out}")
  endif()
endfunction()

# Sets `value` to what jq's FILTER gives for the JSON file.
function(jq_value json filter value)
  cli_run(jq rc o e -r "${filter}" ${json})
  string(STRIP "${o}" o)
  if(NOT rc EQUAL 0 OR o STREQUAL "")
    message(FATAL_ERROR "jq '${filter}' ${json}: exit ${rc}, '${o}' ${e}")
  endif()
  set(${value} "${o}" PARENT_SCOPE)
endfunction()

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
    "--server 127.0.0.1:53:1|is not ADDR, ADDR:PORT"
    "--server ::1:x|is not ADDR, ADDR:PORT"
    "-s 127.0.0.1 -c 4|-c \\(dnsperf's clients\\) is not taken here: -T N threads, -q N in flight"
    "-s 127.0.0.1 -m doh|--mode: 'doh', DNS over HTTPS, is not spoken here"
    "-s 127.0.0.1 -t 5000|--timeout: '5000' is not a number of seconds in range 0.002 to 600"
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
    "${seventeen} --concurrency 65536 --queries 65536|--concurrency 65536 x 17 servers per query is over 1048576 entries"
    "--server 127.0.0.1:53 --threads 5 --concurrency 4|--threads 5 is over --concurrency: each thread needs a share of it"
    "--server 127.0.0.1:53 --threads 5 --queries 4|--threads 5 is over --queries"
    "--server 127.0.0.1:53 --threads 5 --rate 4|--threads 5 is over --rate")

  # --names: a bad line is refused naming the file and the line.
  set(names_cases
    "q1.example.test A\nq2.example.test BOGUS\n|:2: 'BOGUS' is not a record type"
    "# one\n\nq1.example.test A extra\n|:3: a third field after NAME TYPE"
    "\n q1.example.test A\n|:2: a blank before the name"
    "q1..example.test A\n|:1: 'q1..example.test' is not a domain name"
    "${label64}.test A\n|:1: '${label64}.test' is not a domain name"
    "q1.example.test TYPE0\n|:1: 'TYPE0' is not a record type"
    "q1.example.test TYPE65536\n|:1: 'TYPE65536' is not a record type"
    "# nothing\n|: no names")
  set(i 0)
  foreach(case IN LISTS names_cases)
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} content)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${case}" ${bar} -1 message)
    math(EXPR i "${i} + 1")
    file(WRITE ${work}/names${i} "${content}")
    cli_expect_usage_errors(${LIVE}
      "--server 127.0.0.1:53 --names ${work}/names${i}|^outbound_live: --names: ${work_re}/names${i}${message}[^\n]*\n$")
  endforeach()
  string(REPEAT "a" 1100 long_line)
  file(WRITE ${work}/names_long "${long_line} A\n")
  cli_expect_usage_errors(${LIVE}
    "--server 127.0.0.1:53 --names ${work}/names_long|^outbound_live: --names: ${work_re}/names_long:1: a line over 1024 octets\n$"
    "--server 127.0.0.1:53 --names ${work}/absent|^outbound_live: --names: ${work_re}/absent: No such file")
  # -d - reads the data file from standard input: its one name asked
  # once (a closed port refuses it), the comment skipped.
  string(ASCII 59 semicolon) # a list's separator, in a CMake string
  file(WRITE ${work}/names_stdin "${semicolon} dnsperf's comment\nq1.example.test aaaa\n")
  execute_process(COMMAND ${LIVE} -s 127.0.0.1:9 -d -
                  INPUT_FILE ${work}/names_stdin OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc TIMEOUT 20)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\nquery states failed: +1\n")
    message(FATAL_ERROR "outbound_live -d - with one name on standard input: exit ${rc}, or not "
                        "one query state failed:\n${out}${err}")
  endif()
  # A summary that cannot be written (standard output on /dev/full) is
  # the program's failure: exit 3 and one line, not a clean run.
  execute_process(COMMAND ${LIVE} --server 127.0.0.1:9 --queries 1 OUTPUT_FILE /dev/full
                  ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
  if(NOT rc EQUAL 3 OR NOT err MATCHES "^outbound_live: the summary could not be written: [^\n]+\n$")
    message(FATAL_ERROR "outbound_live with its summary lost: exit ${rc}, not 3 and one line:\n${err}")
  endif()
  # So is --help or --version lost, on /dev/full or into a pipe whose
  # reader has ended (EPIPE, not death by SIGPIPE). The pipe is a FIFO
  # opened for reading and writing, then for writing, and the first closed:
  # no reader is left, and no process had to end first, so no race.
  file(REMOVE ${work}/no_reader)
  execute_process(COMMAND mkfifo ${work}/no_reader RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mkfifo ${work}/no_reader: ${rc}")
  endif()
  foreach(option help version)
    execute_process(COMMAND ${LIVE} --${option} OUTPUT_FILE /dev/full
                    ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
    cli_run(bash pipe_rc o pipe_err -c
            "exec 3<>\"$1\" 4>\"$1\" 3>&- && exec \"$0\" --${option} >&4 4>&-"
            ${LIVE} ${work}/no_reader)
    set(lost "^outbound_live: --${option} could not be written: [^\n]+\n$")
    if(NOT rc EQUAL 3 OR NOT err MATCHES "${lost}" OR NOT pipe_rc EQUAL 3
       OR NOT pipe_err MATCHES "${lost}")
      message(FATAL_ERROR "outbound_live --${option} lost: exit ${rc} on /dev/full, ${pipe_rc} into "
                          "a pipe with no reader, not 3 and one line each:\n${err}${pipe_err}")
    endif()
  endforeach()

  # --json: a report that cannot be written is refused before the run,
  # exit 2 and one line: a missing directory (a run of a query a second
  # that would last for years, were it started), and a name that is there
  # but is not a regular file, a symlink here, left as it was with what it
  # points at.
  execute_process(COMMAND ${LIVE} --server 127.0.0.1:9 --queries 100000000 --rate 1
                          --json ${work}/absent/run.json
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^outbound_live: --json ${work_re}/absent/run\\.json: [^\n]*No such file or directory\n$")
    message(FATAL_ERROR "outbound_live --json into a missing directory: exit ${rc}, not 2 and one line before the run:\n${out}${err}")
  endif()
  file(WRITE ${work}/target.json "kept\n")
  file(CREATE_LINK target.json ${work}/link.json SYMBOLIC)
  execute_process(COMMAND ${LIVE} --server 127.0.0.1:9 --queries 1 --json ${work}/link.json
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
  set(link "no longer a symlink")
  if(IS_SYMLINK ${work}/link.json)
    file(READ_SYMLINK ${work}/link.json link)
  endif()
  file(READ ${work}/target.json target)
  file(GLOB temps ${work}/.link.json.*)
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^outbound_live: --json ${work_re}/link\\.json: not a regular file[^\n]*\n$"
     OR NOT link STREQUAL "target.json" OR NOT target STREQUAL "kept\n" OR temps)
    message(FATAL_ERROR "outbound_live --json naming a symlink: exit ${rc}, not 2 and one line, or "
                        "the link ('${link}'), its target ('${target}') changed, or a temporary "
                        "file left (${temps}):\n${out}${err}")
  endif()

  cli_expect_usage_errors(${LIVE}
    "--server 127.0.0.1:53 stray|'stray': outbound_live takes no operands"
    "--server 127.0.0.1:53 -- --queries 5|'--queries': outbound_live takes no operands"
    "--server 127.0.0.1:53 -x|unknown option '-x'"
    "--server 127.0.0.1:53 --help=yes|--help takes no value"
    "--server 127.0.0.1:53 -n|-n needs a value"
    "--server 127.0.0.1:53 --server 127.0.0.2:53 -k 3|--servers-per-query 3 is over the number of servers given, 2\n$")

  # --help against the parser: a number is taken at both ends of the
  # range --help gives, in its long and short forms, and refused, naming
  # that range, just outside it; an option without an argument exits 0.
  # An option taken shows in the parser going on to the next one, an
  # unknown option. Every row of the option table, in every form, is
  # outbound_live_options_tests' (tests/live/tool/live_options_test.cc).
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
    "--big-share P +percent asking a big name \\(answers need TCP\\)\n +\\(0 to 100; default 5\\)")
  string(REPLACE ";" "," help "${out}")
  string(REPLACE "\n" ";" help "${help}")
  set(option "")
  foreach(line IN LISTS help)
    if(line MATCHES "^  (-(.), |    )--([a-z-]+)( ([^ ]+))?( |$)")
      set(short "${CMAKE_MATCH_2}")
      set(option "${CMAKE_MATCH_3}")
      set(arg "${CMAKE_MATCH_5}")
      if(arg STREQUAL "")
        # --help and --version end the run, a switch (-D) lets it go on
        cli_run(${LIVE} rc o e --server 127.0.0.1:53 --${option} --frobnicate)
        if(NOT rc EQUAL 0 AND NOT e MATCHES "^outbound_live: unknown option '--frobnicate'")
          message(FATAL_ERROR "outbound_live --${option}: exit ${rc}\n${e}")
        endif()
        set(option "")
      endif()
      continue()
    endif()
    # the option's range and default, on a line of its own in parentheses
    if(option STREQUAL "" OR NOT line MATCHES "^ +\\(")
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
  # DNS over TLS: loopback only, authenticated strictly or not at all.
  cli_expect_usage_errors(${LIVE}
    "--dot 192.0.2.1:853 --tls-ca x --tls-name n|--dot: '192.0.2.1:853' is not a loopback address"
    "--dot 127.0.0.1:853 --tls-name n|needs --tls-ca FILE"
    "--dot 127.0.0.1:853 --tls-ca ${work}/none|--dot: 127.0.0.1:853 has no authentication name"
    "--dot 127.0.0.1:853# --tls-ca x|--dot: '127.0.0.1:853#' has an empty name"
    "--dot 127.0.0.1:853 --tls-ca ${work}/none --tls-name n|--tls-ca: cannot load"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin abc|--tls-pin: 'abc' is not the base64"
    "--server 127.0.0.1:53 --tls-ca x|--tls-ca, --tls-name and --tls-pin go with --dot")
  # An authentication name is a host name or an IP address, or the
  # command line is refused (no certificate could ever match it); one
  # given is taken, shown by the parser going on to --frobnicate.
  string(REPEAT "a" 300 a300)
  string(REPEAT "a" 63 l63)
  string(REPEAT "a" 61 l61)
  set(name253 "${l63}.${l63}.${l63}.${l61}")
  set(not_host "is not a host name or an IP address: ")
  cli_expect_usage_errors(${LIVE}
    "--dot 127.0.0.1:853 --tls-ca x --tls-name ${a300}|^outbound_live: --tls-name: '${a300}' ${not_host}300 octets, over 253\n$"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name ${name253}a|--tls-name: '${name253}a' ${not_host}254 octets, over 253"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name 'dns test'|--tls-name: 'dns test' ${not_host}an octet other than"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name *.dns.test|${not_host}an octet other than"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name dns_test|${not_host}an octet other than"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name ${label64}.test|${not_host}a label of 64 octets, over 63"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name dns..test|${not_host}an empty label"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name dns.test..|${not_host}an empty label"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name .|${not_host}no label"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name -dns.test|${not_host}a label that starts or ends with '-'"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name dns-.test|${not_host}a label that starts or ends with '-'"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name 127.0.0.256|${not_host}a last label of digits only"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name 127.0.0.1.|${not_host}a last label of digits only"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name ::1::2|${not_host}an octet other than"
    "'--dot=127.0.0.1:853#dns test' --tls-ca x|^outbound_live: --dot: '127.0.0.1:853#dns test': 'dns test' ${not_host}an octet"
    "--dot 127.0.0.1:853#${a300} --tls-ca x|--dot: '127.0.0.1:853#${a300}': '${a300}' ${not_host}300 octets"
    "--dot 127.0.0.1:853 --tls-name ${name253} --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853 --tls-name ${name253}. --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853 --tls-name Dns-1.EXAMPLE.test --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853 --tls-name localhost --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853 --tls-name 127.0.0.1 --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853 --tls-name ::1 --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853#::ffff:127.0.0.1 --frobnicate|unknown option '--frobnicate'"
    "--dot [::1]:853#dns.test. --frobnicate|unknown option '--frobnicate'")
  # One server, one way to ask it: a --dot address given again with
  # another name (as another text of the same address too), or also as a
  # --server, is refused; again with the same name, as the certificate
  # check compares names, it is taken, and reaches the CA file.
  cli_expect_usage_errors(${LIVE}
    "--dot 127.0.0.1:853#a.test --dot 127.0.0.1:853#b.test --tls-ca x|^outbound_live: --dot: 127.0.0.1:853 is given twice with different names, 'a.test' and 'b.test'\n$"
    "--dot 127.0.0.1:853#a.test --dot 127.0.0.1:853 --tls-name b.test --tls-ca x|--dot: 127.0.0.1:853 is given twice with different names, 'a.test' and 'b.test'"
    "--tls-name a.test --dot 127.0.0.1:853 --dot 127.0.0.1:853#b.test --tls-ca x|--dot: 127.0.0.1:853 is given twice with different names, 'a.test' and 'b.test'"
    "--dot [::1]:853#a.test --dot [0:0:0:0:0:0:0:1]:853#b.test --tls-ca x|--dot: \\[::1\\]:853 is given twice with different names"
    "--dot 127.0.0.1:853#::1 --dot 127.0.0.1:853#127.0.0.1 --tls-ca x|--dot: 127.0.0.1:853 is given twice with different names"
    "--dot 127.0.0.2:853#a.test --dot 127.0.0.1:853#a.test --dot 127.0.0.2:853#c.test --tls-ca x|--dot: 127.0.0.2:853 is given twice with different names, 'a.test' and 'c.test'"
    "--server 127.0.0.1:853 --dot 127.0.0.1:853#a.test --tls-ca x|^outbound_live: --dot: 127.0.0.1:853 is also a --server: a DNS over TLS server is asked over TLS only\n$"
    "--dot 127.0.0.1:853#a.test --dot 127.0.0.1:853#a.test --server 127.0.0.1:853 --tls-ca x|--dot: 127.0.0.1:853 is also a --server"
    "--dot [::1]:853#a.test --server [0::1]:853 --tls-ca x|--dot: \\[::1\\]:853 is also a --server"
    "--dot 127.0.0.1:853#a.test --dot 127.0.0.1:853#A.Test. --tls-ca ${work}/none|--tls-ca: cannot load"
    "--dot 127.0.0.1:853#a.test --dot 127.0.0.1:853 --tls-name a.test --tls-ca ${work}/none|--tls-ca: cannot load"
    "--dot 127.0.0.1:853#::1 --dot 127.0.0.1:853#0:0::1 --tls-ca ${work}/none|--tls-ca: cannot load"
    "--dot 127.0.0.1:853#a.test --dot 127.0.0.1:854#b.test --server 127.0.0.1:53 --tls-ca ${work}/none|--tls-ca: cannot load")
  # A pin is the base64 of a SHA-256 as the TLS layer writes the server's,
  # or it could never match: 32 octets, RFC 4648's alphabet, the padding
  # bits clear, one '='.
  string(REPEAT "A" 42 a42)
  set(not_pin "is not the base64 of 32 octets")
  cli_expect_usage_errors(${LIVE}
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}B=|^outbound_live: --tls-pin: '${a42}B=' ${not_pin}, a SHA-256 [^\n]*\n$"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}-=|${not_pin}"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}!=|${not_pin}"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}==|${not_pin}"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}AA|${not_pin}"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}A|${not_pin}"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}A==|${not_pin}"
    "--dot 127.0.0.1:853 --tls-ca x --tls-name n --tls-pin ${a42}A=${a42}A=|${not_pin}"
    "--dot 127.0.0.1:853 --tls-name n --tls-pin ${a42}A= --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853 --tls-name n --tls-pin ${a42}w= --frobnicate|unknown option '--frobnicate'"
    "--dot 127.0.0.1:853 --tls-name n --tls-pin=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU= --frobnicate|unknown option '--frobnicate'")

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
           --give-up-ms 1000 --seed 7 --big-share 10 --race)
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
    "tcp connections opened: +[1-9][0-9]*\n"
    "tcp queries per connection: +[1-9][0-9]*\\.[0-9]\n"
    "tcp late replies dropped: +[0-9]+\n"
    "tcp queries sent again: +[0-9]+\n"
    "timeouts: +[1-9][0-9]* \\([1-9][0-9]* retransmissions\\)\n"
    "  over UDP: +[1-9][0-9]*\n  over TCP: +[0-9]+\n"
    "plain retries: +[0-9]+\n"
    "server failures: +[0-9]+\n  SERVFAIL: +[0-9]+\n  REFUSED: +[0-9]+\n  NOTIMP: +[0-9]+\n"
    "  FORMERR after the plain retry: +[0-9]+\n  BADVERS: +[0-9]+\n  TC over TCP: +[0-9]+\n"
    "  other RCODE: +[0-9]+\n"
    "socket errors: +[1-9][0-9]*\n"
    "  refused: +[1-9][0-9]*\n"
    "  out of descriptors or buffers: +0\n"
    "  not permitted: +0\n"
    "  reset: +0\n"
    "  closed early: +0\n"
    ${nothing_open})
  # dnsmasq keeps its TCP connections open: the fallbacks share them.
  string(REGEX MATCH "tcp fallbacks: +([0-9]+)" unused "${out}")
  set(fallbacks ${CMAKE_MATCH_1})
  string(REGEX MATCH "tcp connections opened: +([0-9]+)" unused "${out}")
  set(connections ${CMAKE_MATCH_1})
  if(NOT connections LESS fallbacks)
    message(FATAL_ERROR "the TCP fallbacks shared no connection: ${connections} connections "
                        "opened for ${fallbacks} fallbacks\n${out}")
  endif()
elseif(CHECK STREQUAL "staggered")
  cli_run(${LIVE} rc out err ${servers} --queries 3000 --servers-per-query 5 --timeout-ms 200
           --give-up-ms 2000 --seed 7 --big-share 10)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live exited ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live's summary, staggered" "${out}"
    "== 3000 query states, 5 servers \\(5 asked by each\\)"
    "query states answered: +3000\n"
    "staggered asks: +[0-9]+\n"
    ${nothing_open})
  string(REGEX MATCH "entries linked: +([0-9]+)" unused "${out}")
  set(linked ${CMAKE_MATCH_1})
  string(REGEX MATCH "stop calls: +([0-9]+)" unused "${out}")
  if(NOT CMAKE_MATCH_1 EQUAL linked OR NOT linked LESS 15000 OR linked LESS 3000)
    message(FATAL_ERROR "staggered: ${linked} entries linked (not from 3000 to under 15000) or "
                        "${CMAKE_MATCH_1} stop calls for them\n${out}")
  endif()
  # The silent and the closed port are down after their first failures:
  # asked as probes, far less than the servers that answer.
  string(REGEX MATCHALL "\nserver [^ ]+: +[0-9]+ serviced queries, [0-9]+ replies"
         lines "${out}")
  set(answering "")
  set(silent "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH ": +([0-9]+) serviced queries, ([0-9]+) replies" unused "${line}")
    if(CMAKE_MATCH_2 EQUAL 0)
      list(APPEND silent ${CMAKE_MATCH_1})
    else()
      list(APPEND answering ${CMAKE_MATCH_1})
    endif()
  endforeach()
  foreach(quiet IN LISTS silent)
    if(quiet GREATER 300)
      message(FATAL_ERROR "staggered: a server that never answers was asked ${quiet} times "
                          "in 3000 query states\n${out}")
    endif()
  endforeach()
elseif(CHECK STREQUAL "threads")
  cli_run(${LIVE} rc out err ${servers} --queries 3000 --servers-per-query 2 --timeout-ms 200
           --give-up-ms 150 --seed 7 --big-share 10 --threads 4 --race)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live --threads 4 exited ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live --threads 4's summary" "${out}"
    "== 3000 query states, 5 servers \\(2 asked by each\\), concurrency 256, seed 7, big share 10%, 4 threads ==\n"
    "query states answered: +[1-9][0-9]*\n"
    "entries linked: +6000\n"
    "stop calls: +6000\n"
    "tcp fallbacks: +[1-9][0-9]*\n"
    "timeouts: +[1-9][0-9]* "
    "  refused: +[1-9][0-9]*\n"
    ${nothing_open})
  set(sum 0)
  set(withdrawn 0)
  foreach(figure "query states answered" "query states failed" "query states given up"
                 "query states cut off" "entries withdrawn singly" "entries withdrawn by clear")
    if(NOT out MATCHES "\n${figure}: +([0-9]+)")
      message(FATAL_ERROR "outbound_live --threads 4: no '${figure}' line:\n${out}")
    endif()
    set(value ${CMAKE_MATCH_1})
    if(figure MATCHES "^entries")
      math(EXPR withdrawn "${withdrawn} + ${value}")
    else()
      math(EXPR sum "${sum} + ${value}")
    endif()
  endforeach()
  if(NOT sum EQUAL 3000 OR NOT withdrawn EQUAL 6000 OR out MATCHES "FAILED")
    message(FATAL_ERROR "outbound_live --threads 4: query states ended ${sum}, not 3000, or "
                        "entries withdrawn ${withdrawn}, not 6000:\n${out}")
  endif()
elseif(CHECK STREQUAL "threads_json")
  cli_run(${LIVE} rc out err ${servers} --queries 2000 --servers-per-query 2 --timeout-ms 200
          --seed 11 --big-share 10 --interval 0.1 --threads 4 --json ${work}/run.json)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live --threads 4 --json exited ${rc}\n${out}${err}")
  endif()
  expect_json_matches("${out}" ${work}/run.json)
  string(REGEX MATCHALL "outbound_live: [0-9.]+ s: " lines "${err}")
  list(LENGTH lines n)
  jq_value(${work}/run.json "[.ended_by, .exit_status, .settings.threads, .settings.concurrency, (.interval_samples | length), (.interval_samples | map(.done) | . == sort), (.settings.concurrency as $c | .interval_samples | all(.in_flight <= $c))] | map(tostring) | join(\" \")" got)
  if(NOT got STREQUAL "queries 0 4 256 ${n} true true" OR n LESS 1)
    message(FATAL_ERROR "--threads 4 --json: ended_by, exit status, threads, concurrency, samples, "
                        "samples in order, none over the concurrency in flight are '${got}', not "
                        "'queries 0 4 256 ${n} true true'")
  endif()
elseif(CHECK STREQUAL "give_up")
  cli_run(${LIVE} rc out err ${servers} --queries 500 --concurrency 64 --servers-per-query 2
           --timeout-ms 5000 --give-up-ms 50 --seed 3 --race)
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
  # --race: each query state asks two servers drawn at random, so a tenth
  # ask the silent and the closed one and wait out the timeout; with the
  # servers that answer chosen first, every query state in flight could
  # end in the one batch of replies before the stop, and none be cut off.
  cli_run(${LIVE} rc out err ${servers} --servers-per-query 2 --race --timeout-ms 200
          --duration 1.2 --interval 0.25)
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
elseif(CHECK STREQUAL "json")
  cli_run(${LIVE} rc out err ${servers} --queries 1500 --servers-per-query 2 --timeout-ms 200
          --seed 11 --big-share 10 --interval 0.1 --json ${work}/run.json)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live --json exited ${rc}\n${out}${err}")
  endif()
  expect_json_matches("${out}" ${work}/run.json)
  jq_value(${work}/run.json "[.ended_by, .exit_status, .settings.seed, (.interval_samples | length)] | join(\" \")" got)
  string(REGEX MATCHALL "outbound_live: [0-9.]+ s: " lines "${err}")
  list(LENGTH lines n)
  if(NOT got STREQUAL "queries 0 11 ${n}")
    message(FATAL_ERROR "--json: ended_by, exit status, seed, samples are '${got}', not 'queries 0 11 ${n}'")
  endif()
  # Nothing answered (a closed port): no latency to give, "none" in the
  # text and null in the JSON, not 0.
  cli_run(${LIVE} rc out err --server 127.0.0.1:9 --queries 20 --json ${work}/none.json)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live against a closed port exited ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live's summary with nothing answered" "${out}"
    "\nquery states answered: +0\n" "\nlatency p50: +none\n" "\nlatency p90: +none\n"
    "\nlatency p99: +none\n")
  expect_json_matches("${out}" ${work}/none.json)
  jq_value(${work}/none.json "[.figures.latency_p50_ms, .figures.latency_p90_ms, .figures.latency_p99_ms] | map(tostring) | join(\" \")" got)
  if(NOT got STREQUAL "null null null")
    message(FATAL_ERROR "--json with nothing answered: the latencies are '${got}', not 'null null null'")
  endif()
  cli_run(${CMAKE_CURRENT_LIST_DIR}/../../../live/tool/plot.sh rc o e ${work}/run.json ${work}/run.png)
  file(READ ${work}/run.png magic LIMIT 8 HEX)
  if(NOT rc EQUAL 0 OR NOT magic STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "plot.sh: exit ${rc}, file starting '${magic}', not a PNG\n${o}${e}")
  endif()
elseif(CHECK STREQUAL "figures")
  get_filename_component(dir ${ARGS} DIRECTORY)
  file(STRINGS ${dir}/servers lines)
  set(silent "")
  set(dnsmasq "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^silent (.+)$")
      set(silent ${CMAKE_MATCH_1})
    elseif(line MATCHES "^dnsmasq (127\\..+)$" AND dnsmasq STREQUAL "")
      set(dnsmasq ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(silent STREQUAL "" OR dnsmasq STREQUAL "")
    message(FATAL_ERROR "no silent port or no dnsmasq on 127.0.0.1 in ${dir}/servers")
  endif()
  # Every query lost: completed 0, lost all, and one line saying so.
  cli_run(${LIVE} rc out err --server ${silent} --queries 30 --concurrency 10 --timeout-ms 20
          --json ${work}/silent.json)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL
     "outbound_live: no query completed: none of the 30 sent had a reply\n")
    message(FATAL_ERROR "outbound_live against a silent server: exit ${rc}, not 0, or not one "
                        "line saying that no query completed:\n${err}")
  endif()
  cli_expect_lines("outbound_live's summary against a silent server" "${out}"
    "\nqueries sent: +30\nqueries completed: +0 \\(0\\.00%\\)\n"
    "\nqueries lost: +30 \\(100\\.00%\\)\n"
    "\nqueries completed per second: +0\n"
    "\nlatency average: +none\n")
  expect_json_matches("${out}" ${work}/silent.json)
  # One query state at a time, so that none shares a serviced query: the
  # silent server's are the lost ones, the dnsmasq's the completed.
  cli_run(${LIVE} rc out err --server ${silent} --server ${dnsmasq} --servers-per-query 1
          --queries 40 --concurrency 1 --timeout-ms 20 --seed 3 --json ${work}/half.json)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "outbound_live against a silent and a dnsmasq server: exit ${rc}\n${err}")
  endif()
  expect_json_matches("${out}" ${work}/half.json)
  jq_value(${work}/half.json "[.figures.queries_lost == .servers[0].serviced_queries, .figures.queries_completed == .servers[1].serviced_queries, .figures.queries_lost > 0, .figures.queries_completed > 0, .figures.queries_completed_noerror == .figures.queries_completed] | map(tostring) | join(\" \")" got)
  if(NOT got STREQUAL "true true true true true")
    message(FATAL_ERROR "a silent and a dnsmasq server, one query state at a time: lost as the "
                        "silent one's serviced queries, completed as the dnsmasq's, both some, "
                        "all NOERROR: '${got}'\n${out}")
  endif()
  # A name out of the servers' zone is refused: REFUSED completes it.
  file(WRITE ${work}/names "q1.example.test A\nq1.not-served.test A\n")
  cli_run(sh rc out err -c "cd \"$0\" && exec \"$@\"" ${work} ${LIVE} --server ${dnsmasq}
          --queries 40 --concurrency 4 --names ${work}/names --json -)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live --names --json -: exit ${rc}\n${out}${err}")
  endif()
  if(EXISTS ${work}/-)
    message(FATAL_ERROR "outbound_live --json - wrote a file named '-'")
  endif()
  file(WRITE ${work}/split.json "${out}")
  cli_expect_lines("outbound_live --json -'s summary on stderr" "${err}"
    "^== 40 query states, 1 server \\(1 asked by each\\), concurrency 4, seed 1 ==\n"
    "\nqueries completed: +40 \\(100\\.00%\\)\n  NOERROR: +20 \\(50\\.00%\\)\n"
    "\n  REFUSED: +20 \\(50\\.00%\\)\n"
    "\nqueries lost: +0 \\(0\\.00%\\)\n")
  expect_json_matches("${err}" ${work}/split.json)
  cli_run(sh rc out err -c "exec \"$@\" >/dev/full" sh ${LIVE} --server ${dnsmasq} --queries 5
          --json -)
  if(NOT rc EQUAL 3 OR NOT err MATCHES "\noutbound_live: --json -: No space left on device\n$")
    message(FATAL_ERROR "outbound_live --json - >/dev/full: exit ${rc}, not 3, or no line "
                        "naming the fault:\n${err}")
  endif()
elseif(CHECK STREQUAL "rate")
  cli_run(${LIVE} rc out err ${servers} --servers-per-query 2 --timeout-ms 200 --concurrency 512
          --rate 300 --duration 1.5 --json ${work}/run.json)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live --rate exited ${rc}\n${out}${err}")
  endif()
  jq_value(${work}/run.json "[.query_states, .run_s, .query_states <= 300 * .run_s + 1 and .query_states > 1 and .run_s >= 0.5] | map(tostring) | join(\" \")" got)
  if(NOT got MATCHES " true$")
    message(FATAL_ERROR "--rate 300: query states, seconds, within the rate: ${got}\n${out}")
  endif()
elseif(CHECK STREQUAL "dnsperf")
  # dnsperf's command line against the first server (a dnsmasq on
  # 127.0.0.1), with a dnsperf data file: sending stops at -l, those out
  # end within -t, the progress lines go to standard output.
  list(GET servers 1 first)
  string(REGEX REPLACE "^127\\.0\\.0\\.1:" "" port "${first}")
  string(ASCII 59 semicolon) # a list's separator, in a CMake string
  file(WRITE ${work}/names "${semicolon} dnsperf's comment\n\nq1.example.test a\nq2.example.test AAAA\n")
  string(TIMESTAMP t0 "%s")
  cli_run(${LIVE} rc out err -s 127.0.0.1 -p ${port} -d ${work}/names -l 1.5 -q 16 -Q 400 -t 1
          -S 0.5 --json ${work}/run.json)
  string(TIMESTAMP t1 "%s")
  math(EXPR took "${t1} - ${t0}")
  if(NOT rc EQUAL 0 OR took GREATER 4)
    message(FATAL_ERROR "outbound_live -l 1.5 -t 1: exit ${rc} after ${took} s, not 0 within 4\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live -l's summary" "${out}"
    "\nended by -l: no query state started after 1.500 s\n"
    "\nquery states cut off: +0\n"
    ${nothing_open})
  string(REGEX MATCHALL "outbound_live: [0-9]+\\.[0-9] s: [0-9]+ done" lines "${out}")
  list(LENGTH lines n)
  if(n LESS 2 OR err MATCHES "outbound_live: [0-9]")
    message(FATAL_ERROR "outbound_live -S 0.5 for 1.5 s: ${n} progress lines on stdout, or some "
                        "on stderr:\n${out}${err}")
  endif()
  jq_value(${work}/run.json "[.ended_by, .settings.time_limit_s, .settings.names, .query_states <= 400 * 1.5 + 1 and .query_states >= 300] | map(tostring) | join(\" \")" got)
  if(NOT got STREQUAL "time limit 1.5 2 true")
    message(FATAL_ERROR "outbound_live -l 1.5 -Q 400: '${got}', not 'time limit 1.5 2 true' "
                        "(300 to 601 query states)\n${out}")
  endif()
  # -m tcp: every query over TCP, on kept connections; no datagram.
  cli_run(${LIVE} rc out err -s 127.0.0.1 -p ${port} -m tcp -d ${work}/names -n 150 -q 8 -t 2)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live -m tcp: exit ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live -m tcp's summary" "${out}"
    "\nquery states answered: +300\n"
    "\ndatagrams sent: +0\n"
    "\ntcp fallbacks: +0\n"
    "\ntcp connections opened: +[1-9]"
    ${nothing_open})
elseif(CHECK STREQUAL "names")
  file(WRITE ${work}/names "# three questions\nq1.example.test A\n\nq2.example.test. AAAA  # absolute\nbig0.example.test TYPE1\n")
  cli_run(${LIVE} rc out err ${servers} --queries 60 --concurrency 8 --timeout-ms 500 --give-up-ms 2000
          --names ${work}/names --zone not.asked --big-share 0)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live --names exited ${rc}\n${out}${err}")
  endif()
  cli_expect_lines("outbound_live --names's summary" "${out}"
    "== 60 query states"
    "query states answered: +60\n"
    "tcp fallbacks: +[1-9][0-9]*\n"
    ${nothing_open})
elseif(CHECK STREQUAL "names_json")
  string(ASCII 254 fe)
  string(ASCII 255 ff)
  set(names "${work}/names${ff}${fe}.txt")
  file(WRITE "${names}" "q1.example.test A\n")
  cli_run(${LIVE} rc out err --server 127.0.0.1:9 --queries 3 --names "${names}"
          --json ${work}/run.json)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL
     "outbound_live: no query completed: none of the 3 sent had a reply\n")
    message(FATAL_ERROR "outbound_live --names (a path not UTF-8) --json: exit ${rc}, not 0 "
                        "and only the line that no query completed on stderr:\n${err}")
  endif()
  cli_run(jq rc got e -r --arg dir "${work}"
          "[.settings.names_file == $dir + \"/names\\ufffd\\ufffd.txt\", .settings.names, .exit_status] | map(tostring) | join(\" \")"
          ${work}/run.json)
  string(STRIP "${got}" got)
  if(NOT rc EQUAL 0 OR NOT got STREQUAL "true 1 0")
    message(FATAL_ERROR "--names (a path not UTF-8) --json: the path as U+FFFD for each invalid "
                        "octet, the names, the exit status are '${got}', not 'true 1 0' ${e}")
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
elseif(CHECK STREQUAL "readme")
  get_filename_component(readme ${CMAKE_CURRENT_LIST_DIR}/../../../live/README.md ABSOLUTE)
  file(READ ${readme} text)
  string(FIND "${text}" "\n## The summary\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${readme} has no section '## The summary'")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "\n```\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${readme}'s section '## The summary' has no sample")
  endif()
  math(EXPR at "${at} + 5")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "```" at)
  string(SUBSTRING "${text}" 0 ${at} sample)
  cli_run(${LIVE} rc out err ${servers} --queries 3000 --servers-per-query 2)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "outbound_live exited ${rc}\n${out}${err}")
  endif()
  # A summary's lines as a list, each with its figures as N, a server's
  # address as ADDR and each run of spaces as one.
  function(summary_lines text var)
    string(REGEX REPLACE "\nserver [^ \n]+:" "\nserver ADDR:" text "\n${text}")
    string(REGEX REPLACE "[0-9]+(\\.[0-9]+)?" "N" text "${text}")
    string(REGEX REPLACE " +" " " text "${text}")
    string(STRIP "${text}" text)
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(${var} "${lines}" PARENT_SCOPE)
  endfunction()
  summary_lines("${sample}" want)
  summary_lines("${out}" got)
  list(LENGTH want n_want)
  list(LENGTH got n_got)
  set(i 0)
  while(i LESS n_want AND i LESS n_got)
    list(GET want ${i} w)
    list(GET got ${i} g)
    if(NOT w STREQUAL g)
      break()
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  if(NOT i EQUAL n_want OR NOT i EQUAL n_got)
    set(w "(none)")
    set(g "(none)")
    if(i LESS n_want)
      list(GET want ${i} w)
    endif()
    if(i LESS n_got)
      list(GET got ${i} g)
    endif()
    math(EXPR line "${i} + 1")
    message(FATAL_ERROR "${readme}'s sample summary is not what outbound_live prints: line "
                        "${line} of ${n_want} is '${w}', the program's of ${n_got} '${g}' "
                        "(figures as N)\n${out}")
  endif()
else()
  message(FATAL_ERROR "CHECK must be run, threads, threads_json, give_up, duration, json, figures, rate, names, "
                      "names_json, out_of_descriptors, readme or options")
endif()
