# SPDX-License-Identifier: BSD-2-Clause
# CMake's reader of the question set (cmake/outbound_live_question_set.cmake) on
# FILE, for question_set_check.sh: prints what it read, KEY=VALUE a line
# in the file's order of keys, or stops with its message.
#
#   cmake -DFILE=PATH -P question_set_read.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/outbound_live_question_set.cmake)
question_set_read("${FILE}" set)
foreach(_key count zone small big big_records)
  string(TOUPPER "${_key}" _upper)
  message("${_key}=${set_${_upper}}")
endforeach()
