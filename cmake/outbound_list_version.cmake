# SPDX-License-Identifier: BSD-2-Clause
# Sets OUTBOUND_LIST_VERSION from the OUTBOUND_LIST_VERSION_MAJOR, _MINOR and
# _PATCH macros of services/outbound_list.h, and OUTBOUND_LIST_RELEASE_DATE
# from the newest release in CHANGELOG.md, which must be that version.
set(_header ${CMAKE_CURRENT_LIST_DIR}/../services/outbound_list.h)
set(_changelog ${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_header} ${_changelog})

file(STRINGS ${_header} _macros REGEX "^#define OUTBOUND_LIST_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
set(_parts "")
foreach(_part MAJOR MINOR PATCH)
  set(_value "")
  foreach(_line IN LISTS _macros)
    if(_line MATCHES "^#define OUTBOUND_LIST_VERSION_${_part} +([0-9]+)$")
      set(_value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(_value STREQUAL "")
    message(FATAL_ERROR "services/outbound_list.h defines no OUTBOUND_LIST_VERSION_${_part}")
  endif()
  list(APPEND _parts ${_value})
endforeach()
list(JOIN _parts "." OUTBOUND_LIST_VERSION)

file(STRINGS ${_changelog} _releases REGEX "^## \\[")
list(FILTER _releases EXCLUDE REGEX "^## \\[Unreleased\\]") # what is yet to be released
list(GET _releases 0 _newest)
if(NOT _newest MATCHES "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - ([0-9]+-[0-9]+-[0-9]+)$")
  message(FATAL_ERROR "CHANGELOG.md's newest release heading is not '## [X.Y.Z] - YYYY-MM-DD': ${_newest}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL OUTBOUND_LIST_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${CMAKE_MATCH_1}, "
                      "services/outbound_list.h says ${OUTBOUND_LIST_VERSION}")
endif()
set(OUTBOUND_LIST_RELEASE_DATE ${CMAKE_MATCH_2})
