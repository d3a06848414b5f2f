# SPDX-License-Identifier: BSD-2-Clause
# Runs the demo small, checks its exit status and summary, and that bad
# command lines are refused with status 2 and a message naming the problem.
include(${CMAKE_CURRENT_LIST_DIR}/cli_check.cmake)

cli_run(${DEMO} rc out err --queries 3000 --seed 7)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "demo exited ${rc}\n${out}${err}")
endif()
cli_expect_lines("demo output" "${out}"
    "== trace =="
    "== 3000 query states, seed 7 =="
    "entries linked: +9000\n"
    "entries withdrawn singly: +[1-9][0-9]*\n"
    "entries withdrawn by clear: +[1-9][0-9]* \\([1-9][0-9]* clears\\)\n"
    "stop calls: +9000\n"
    "serviced queries still open: +0\n"
    "list operations per second: +[0-9]+")

cli_expect_usage_errors(${DEMO}
    "--frobnicate|unknown option '--frobnicate'"
    "--queries 12x|--queries: '12x' is not a whole number"
    "--seed -3|--seed: '-3' is not a whole number"
    "--queries=99999999999999999999999|is not a whole number"
    "--queries|--queries needs a value")
