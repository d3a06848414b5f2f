# Runs the demo small, checks its exit status and summary, and that bad
# command lines are refused with status 2 and a message naming the problem.

function(run_demo out_rc out_stdout out_stderr)
  execute_process(COMMAND ${DEMO} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE so ERROR_VARIABLE se)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_stdout} "${so}" PARENT_SCOPE)
  set(${out_stderr} "${se}" PARENT_SCOPE)
endfunction()

run_demo(rc out err --queries 3000 --seed 7)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "demo exited ${rc}\n${out}${err}")
endif()
foreach(want
    "== trace =="
    "== 3000 query states, seed 7 =="
    "entries linked: +9000\n"
    "entries withdrawn singly: +[1-9][0-9]*\n"
    "entries withdrawn by clear: +[1-9][0-9]* \\([1-9][0-9]* clears\\)\n"
    "stop calls: +9000\n"
    "serviced queries still open: +0\n"
    "list operations per second: +[0-9]+")
  if(NOT out MATCHES "${want}")
    message(FATAL_ERROR "demo output lacks '${want}':\n${out}")
  endif()
endforeach()

foreach(bad "--frobnicate|unknown option '--frobnicate'"
            "--queries;12x|--queries: '12x' is not a whole number"
            "--seed;-3|--seed: '-3' is not a whole number"
            "--queries=99999999999999999999999|is not a whole number"
            "--queries|--queries needs a value")
  string(REPLACE "|" ";" parts "${bad}")
  list(POP_BACK parts message)
  run_demo(rc out err ${parts})
  if(NOT rc EQUAL 2 OR NOT err MATCHES "${message}")
    message(FATAL_ERROR "demo ${parts}: exit ${rc}, stderr '${err}', wanted 2 and '${message}'")
  endif()
endforeach()
