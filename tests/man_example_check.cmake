# SPDX-License-Identifier: BSD-2-Clause
# cmake -DPROGRAM=.. -DEXPECTED=.. [-DSOURCE=.. -DREADME=..] -P man_example_check.cmake
#
# Runs the program of a manual page's example (built from the source the
# page shows) and compares what it prints with what the page says it
# prints. With README, the first C block of README.md's Usage section must
# be that same source.
foreach(_v PROGRAM EXPECTED)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "man_example_check.cmake: -D${_v}= is not set")
  endif()
endforeach()
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example ${PROGRAM} exited ${rc}:\n${out}${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the example ${PROGRAM} prints\n${out}where its page says\n${expected}")
endif()
message(STATUS "the example prints what its page says:\n${out}")

if(DEFINED README)
  file(READ ${README} readme)
  string(FIND "${readme}" "\n## Usage\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${README} has no Usage section")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 readme)
  string(FIND "${readme}" "\n```c\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${README}'s Usage section has no C block")
  endif()
  math(EXPR at "${at} + 6")
  string(SUBSTRING "${readme}" ${at} -1 readme)
  string(FIND "${readme}" "```\n" end)
  string(SUBSTRING "${readme}" 0 ${end} shown)
  file(READ ${SOURCE} source)
  if(NOT shown STREQUAL source)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_usage.c "${shown}")
    message(FATAL_ERROR "${README}'s Usage example differs from the page's (${SOURCE}); "
                        "the README's is in ${CMAKE_CURRENT_BINARY_DIR}/readme_usage.c")
  endif()
  message(STATUS "${README}'s Usage shows the same program")
endif()
