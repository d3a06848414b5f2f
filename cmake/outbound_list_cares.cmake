# SPDX-License-Identifier: BSD-2-Clause
# c-ares for the live example's message code (examples/live/dns_match.cc),
# found by pkg-config as PkgConfig::OUTBOUND_LIVE_CARES.
#
# c-ares 1.22 brought the DNS record interface and later releases mark the
# calls it replaces deprecated: dns_match.cc uses it where the installed
# c-ares has it, and the older calls only where it does not.
# outbound_list_dns_match(target) compiles dns_match.cc into target with the
# definition that picks the interface.
include_guard(GLOBAL)
include(CheckCXXSymbolExists)

find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(OUTBOUND_LIVE_CARES IMPORTED_TARGET libcares)
endif()
if(OUTBOUND_LIVE_CARES_FOUND)
  set(CMAKE_REQUIRED_INCLUDES ${OUTBOUND_LIVE_CARES_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::OUTBOUND_LIVE_CARES)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_symbol_exists(ares_dns_record_create ares.h OUTBOUND_LIVE_ARES_DNS_RECORD)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_QUIET)
  if(OUTBOUND_LIVE_ARES_DNS_RECORD)
    message(STATUS "c-ares ${OUTBOUND_LIVE_CARES_VERSION}: the DNS record interface")
  else()
    message(STATUS "c-ares ${OUTBOUND_LIVE_CARES_VERSION}: ares_create_query and ares_parse_*_reply")
  endif()
endif()

function(outbound_list_dns_match target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/examples/live/dns_match.cc)
  target_link_libraries(${target} PUBLIC PkgConfig::OUTBOUND_LIVE_CARES)
  if(OUTBOUND_LIVE_ARES_DNS_RECORD)
    target_compile_definitions(${target} PRIVATE OUTBOUND_LIVE_ARES_DNS_RECORD=1)
  endif()
endfunction()
