# SPDX-License-Identifier: BSD-2-Clause
# Warnings for the project's own targets; the sanitizer (ASan + UBSan, or
# TSan), fuzzing and coverage builds.

function(outbound_list_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${OUTBOUND_LIST_WERROR}>:-Werror>)
  endif()
endfunction()

if(OUTBOUND_LIST_SANITIZE)
  set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_sanitize})
  add_link_options(${_sanitize})
endif()

if(OUTBOUND_LIST_TSAN)
  if(OUTBOUND_LIST_SANITIZE)
    message(FATAL_ERROR "OUTBOUND_LIST_TSAN and OUTBOUND_LIST_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(OUTBOUND_LIST_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OUTBOUND_LIST_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(OUTBOUND_LIST_COVERAGE)
  # Atomic counters: the threads test runs the module on several threads
  # at once, and plain increments would lose counts.
  add_compile_options(--coverage -O0 -fprofile-update=atomic)
  add_link_options(--coverage)
endif()
