# SPDX-License-Identifier: BSD-2-Clause
# The shared library's ABI against the committed baseline abi/outbound_list.abi
# (abigail-tools): test "abi" fails on any change to the exported
# operations or to the records' layout. When a change is meant, refresh the
# baseline with the target abi-baseline and commit it.
if(NOT OUTBOUND_LIST_BUILD_SHARED)
  message(FATAL_ERROR "OUTBOUND_LIST_ABI_CHECK needs the shared library (BUILD_SHARED_LIBS=ON)")
endif()
find_program(OUTBOUND_LIST_ABIDW abidw)
find_program(OUTBOUND_LIST_ABIDIFF abidiff)
if(NOT OUTBOUND_LIST_ABIDW OR NOT OUTBOUND_LIST_ABIDIFF)
  message(FATAL_ERROR "OUTBOUND_LIST_ABI_CHECK needs abidw and abidiff (Debian: abigail-tools)")
endif()
set(_abi_args -DABIDW=${OUTBOUND_LIST_ABIDW} -DABIDIFF=${OUTBOUND_LIST_ABIDIFF}
    -DLIBRARY=$<TARGET_FILE:outbound_list> -DHEADERS=${PROJECT_SOURCE_DIR}/services
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DBASELINE=${PROJECT_SOURCE_DIR}/abi/outbound_list.abi
    -DCURRENT=${PROJECT_BINARY_DIR}/outbound_list.abi)
add_test(NAME abi COMMAND ${CMAKE_COMMAND} ${_abi_args} -DMODE=check
                          -P ${CMAKE_CURRENT_LIST_DIR}/outbound_list_abi_check.cmake)
set_tests_properties(abi PROPERTIES LABELS abi TIMEOUT 120)
add_custom_target(abi-baseline
  COMMAND ${CMAKE_COMMAND} ${_abi_args} -DMODE=refresh
          -P ${CMAKE_CURRENT_LIST_DIR}/outbound_list_abi_check.cmake
  DEPENDS outbound_list
  COMMENT "Writing abi/outbound_list.abi from the library just built"
  VERBATIM)
