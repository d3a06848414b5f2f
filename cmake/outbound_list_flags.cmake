# Warnings for the project's own targets, and the sanitizer build.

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
