# SPDX-License-Identifier: BSD-2-Clause
# The zones that outbound_live's --zone takes, and with FLOOR the floor's
# --zone too, from one table: a name by the live code's rule (labels of 1
# to 63 letters, digits, '-' and '_', one optional final dot; dns_name.h),
# not the root, of 200 octets at most as given.
#   cmake -DLIVE=outbound_live [-DFLOOR=floor] -P zone_check.cmake
# A zone taken is followed by an unknown option, which each program then
# refuses; one refused is named in a --zone message first.
include(${CMAKE_CURRENT_LIST_DIR}/../../cli_check.cmake)

string(REPEAT "a" 63 label63)
string(ASCII 195 169 e_acute) # U+00E9 in UTF-8
set(zone200 "${label63}.${label63}.${label63}.zzzzzzzz")
set(cases
  "example.test|taken"
  "example.test.|taken"
  "Example-1.TEST|taken"
  "_dns._udp.example.test|taken"
  "${label63}.test|taken"
  "${zone200}|taken"
  "${zone200}z|refused"
  "${label63}a.test|refused"
  "bad..zone|refused"
  ".example.test|refused"
  "example.test..|refused"
  ".|refused"
  "a b.test|refused"
  "a*b.test|refused"
  "caf${e_acute}.test|refused")

set(programs "${LIVE}|--server|127.0.0.1:53")
if(DEFINED FLOOR)
  list(APPEND programs "${FLOOR}")
endif()
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar REVERSE)
  string(SUBSTRING "${case}" 0 ${bar} zone)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 verdict)
  foreach(program IN LISTS programs)
    string(REPLACE "|" ";" command "${program}")
    execute_process(COMMAND ${command} "--zone=${zone}" --frobnicate RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
    if(verdict STREQUAL "taken")
      set(want "unknown option")
    else()
      set(want "--zone: ")
    endif()
    if(NOT rc EQUAL 2 OR NOT err MATCHES "${want}")
      message(FATAL_ERROR "${command} --zone='${zone}': exit ${rc}, stderr '${err}'; "
                          "the zone should be ${verdict} (exit 2, '${want}')")
    endif()
  endforeach()
endforeach()
