# SPDX-License-Identifier: BSD-2-Clause
# Helpers for the scripts that run a program of the examples and check
# what it prints: include() it from a cmake -P script.
cmake_policy(VERSION 3.25)

# Runs PROGRAM with the arguments that follow; sets rc, stdout and stderr.
function(cli_run program out_rc out_stdout out_stderr)
  execute_process(COMMAND ${program} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE so
                  ERROR_VARIABLE se TIMEOUT 240)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_stdout} "${so}" PARENT_SCOPE)
  set(${out_stderr} "${se}" PARENT_SCOPE)
endfunction()

# Fails unless `out` matches every regular expression that follows.
function(cli_expect_lines what out)
  foreach(want ${ARGN})
    if(NOT out MATCHES "${want}")
      message(FATAL_ERROR "${what} lacks '${want}':\n${out}")
    endif()
  endforeach()
endfunction()

# Each case is "ARG ARG ...|MESSAGE": PROGRAM run with those arguments
# (none before a leading |) must exit 2 and say MESSAGE, a regular
# expression, on standard error.
function(cli_expect_usage_errors program)
  foreach(bad ${ARGN})
    string(FIND "${bad}" "|" bar)
    string(SUBSTRING "${bad}" 0 ${bar} args)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${bad}" ${bar} -1 message)
    separate_arguments(parts UNIX_COMMAND "${args}")
    cli_run(${program} rc out err ${parts})
    if(NOT rc EQUAL 2 OR NOT err MATCHES "${message}")
      message(FATAL_ERROR "${program} ${parts}: exit ${rc}, stderr '${err}', "
                          "wanted 2 and '${message}'")
    endif()
  endforeach()
endfunction()
