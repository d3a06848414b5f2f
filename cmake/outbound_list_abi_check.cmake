# SPDX-License-Identifier: BSD-2-Clause
# cmake -DMODE=check|refresh -DABIDW=.. -DABIDIFF=.. -DLIBRARY=.. -DHEADERS=..
#       -DSOURCE_DIR=.. -DBASELINE=.. -DCURRENT=.. -P outbound_list_abi_check.cmake
# Writes the library's ABI (public types only, no line numbers, source
# paths relative to SOURCE_DIR) to CURRENT; then compares it with BASELINE,
# or replaces BASELINE with it. Either file holding an absolute path (an
# attribute value starting with '/') fails: the baseline must not depend on
# where the tree was checked out.
execute_process(
  COMMAND ${ABIDW} --no-corpus-path --no-show-locs --no-comp-dir-path --headers-dir ${HEADERS}
          --drop-private-types --out-file ${CURRENT} ${LIBRARY}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abidw failed on ${LIBRARY} (${rc})")
endif()
# abidw still writes each translation unit's path as the compiler saw it.
file(READ ${CURRENT} _abi)
string(REPLACE "='${SOURCE_DIR}/" "='" _abi "${_abi}")
file(WRITE ${CURRENT} "${_abi}")

function(no_absolute_path file)
  file(STRINGS ${file} _paths REGEX "='/")
  if(_paths)
    list(GET _paths 0 _first)
    string(STRIP "${_first}" _first)
    message(FATAL_ERROR "${file} holds an absolute path: ${_first}")
  endif()
endfunction()
no_absolute_path(${CURRENT})
if(MODE STREQUAL "refresh")
  file(COPY_FILE ${CURRENT} ${BASELINE})
  message(STATUS "ABI baseline written: ${BASELINE}")
  return()
endif()
no_absolute_path(${BASELINE})
# abidiff's status is a bit set: 0 is no change at all.
execute_process(COMMAND ${ABIDIFF} --harmless ${BASELINE} ${CURRENT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ABI differs from ${BASELINE} (abidiff status ${rc}):\n${report}\n"
                      "If the change is meant, refresh the baseline: "
                      "cmake --build --preset abi --target abi-baseline")
endif()
message(STATUS "ABI unchanged: ${report}")
