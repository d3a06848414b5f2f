# SPDX-License-Identifier: BSD-2-Clause
# The floor: the kernel's work of one query per fresh socket, in C, run
# beside outbound_live against a Knot DNS server by floor_bench.sh. Built
# with the benchmarks, and with the live tests for its own test; its
# program is bench/floor in the build tree either way, where
# floor_bench.sh looks for it.
add_executable(floor ${CMAKE_CURRENT_LIST_DIR}/floor.c)
set_target_properties(floor PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(floor PRIVATE
                           FLOOR_QUESTION_SET="${PROJECT_SOURCE_DIR}/live/servers/question_set.conf")
outbound_list_warnings(floor)
