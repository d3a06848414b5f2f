# SPDX-License-Identifier: BSD-2-Clause
# The manual pages, made in the build tree's man/ from the public headers'
# documentation comments (outbound_list_man_pages.cmake says how) whenever
# a header changes. OUTBOUND_LIST_MAN_PAGES lists them for the install;
# OUTBOUND_LIST_MAN_EXAMPLES names the pages that have an example, whose
# program and output are made in man/examples/ beside them for the tests.
include_guard(GLOBAL)
set(_headers ${PROJECT_SOURCE_DIR}/services/outbound_list.h
             ${PROJECT_SOURCE_DIR}/services/outside_network.h)
set(_man_dir ${PROJECT_BINARY_DIR}/man)
set(OUTBOUND_LIST_MAN_PAGES ${_man_dir}/outbound_list.3)
# One page per function whose documentation block (a line "/**") opens
# with "name() - ", as the generator reads them.
# A block with a line " * Example: " has an example.
set(OUTBOUND_LIST_MAN_EXAMPLES "")
set(_examples "")
foreach(_h IN LISTS _headers)
  file(READ ${_h} _text)
  string(REGEX MATCHALL "/\\*\\*\n \\* [a-z_]+\\(\\) - " _titles "${_text}")
  foreach(_t IN LISTS _titles)
    string(REGEX REPLACE ".* \\* ([a-z_]+)\\(\\) - $" "\\1" _f "${_t}")
    list(APPEND OUTBOUND_LIST_MAN_PAGES ${_man_dir}/${_f}.3)
  endforeach()
  string(REGEX REPLACE "[][;]" "," _text "${_text}") # out of the way of the list
  string(REGEX MATCHALL "/\\*\\*\n \\* [^\n]*\n( \\*[^\n]*\n)* \\*/" _blocks "${_text}")
  foreach(_b IN LISTS _blocks)
    if(_b MATCHES "\n \\* Example: " AND
       _b MATCHES "^/\\*\\*\n \\* (DOC: |struct )?([a-z_]+)(\\(\\))? - ")
      list(APPEND OUTBOUND_LIST_MAN_EXAMPLES ${CMAKE_MATCH_2})
      list(APPEND _examples ${_man_dir}/examples/${CMAKE_MATCH_2}.c
                            ${_man_dir}/examples/${CMAKE_MATCH_2}.out)
    endif()
  endforeach()
endforeach()
# The list of pages is read from the headers when configuring.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_headers})
file(MAKE_DIRECTORY ${_man_dir})
add_custom_command(OUTPUT ${OUTBOUND_LIST_MAN_PAGES} ${_examples}
  COMMAND ${CMAKE_COMMAND} "-DHEADERS=${_headers}" -DOUT_DIR=${_man_dir}
          -DVERSION=${PROJECT_VERSION} -DDATE=${OUTBOUND_LIST_RELEASE_DATE}
          -P ${CMAKE_CURRENT_LIST_DIR}/outbound_list_man_pages.cmake
  DEPENDS ${_headers} ${CMAKE_CURRENT_LIST_DIR}/outbound_list_man_pages.cmake
  COMMENT "Writing the manual pages from the headers' comments"
  VERBATIM)
add_custom_target(outbound_list_man ALL DEPENDS ${OUTBOUND_LIST_MAN_PAGES})
