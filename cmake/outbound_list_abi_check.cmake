# cmake -DMODE=check|refresh -DABIDW=.. -DABIDIFF=.. -DLIBRARY=.. -DHEADERS=..
#       -DBASELINE=.. -DCURRENT=.. -P outbound_list_abi_check.cmake
# Writes the library's ABI (public types only, no paths or line numbers)
# to CURRENT; then compares it with BASELINE, or replaces BASELINE with it.
execute_process(
  COMMAND ${ABIDW} --no-corpus-path --no-show-locs --no-comp-dir-path --headers-dir ${HEADERS}
          --drop-private-types --out-file ${CURRENT} ${LIBRARY}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abidw failed on ${LIBRARY} (${rc})")
endif()
if(MODE STREQUAL "refresh")
  file(COPY_FILE ${CURRENT} ${BASELINE})
  message(STATUS "ABI baseline written: ${BASELINE}")
  return()
endif()
# abidiff's status is a bit set: 0 is no change at all.
execute_process(COMMAND ${ABIDIFF} --harmless ${BASELINE} ${CURRENT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ABI differs from ${BASELINE} (abidiff status ${rc}):\n${report}\n"
                      "If the change is meant, refresh the baseline: "
                      "cmake --build --preset abi --target abi-baseline")
endif()
message(STATUS "ABI unchanged: ${report}")
