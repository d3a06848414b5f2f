# SPDX-License-Identifier: BSD-2-Clause
# The coverage report of services/ (gcovr): line and branch figures, after
# the tests of a build configured with OUTBOUND_LIST_COVERAGE have run.
find_program(OUTBOUND_LIST_GCOVR gcovr REQUIRED)
set(_gcovr ${OUTBOUND_LIST_GCOVR} --root ${PROJECT_SOURCE_DIR} --object-directory ${PROJECT_BINARY_DIR}
    --filter ${PROJECT_SOURCE_DIR}/services/ --exclude-unreachable-branches --exclude-throw-branches)
add_custom_target(coverage
  COMMAND ${_gcovr} --txt
  COMMAND ${_gcovr} --branches --txt
  COMMAND ${_gcovr} --print-summary --txt ${PROJECT_BINARY_DIR}/coverage.txt
  BYPRODUCTS ${PROJECT_BINARY_DIR}/coverage.txt
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Coverage of services/"
  VERBATIM)
