# SPDX-License-Identifier: BSD-2-Clause
# c-ares, found by pkg-config as PkgConfig::OUTBOUND_LIVE_CARES, and on it
# the live example's DNS message code (examples/live/dns_*.cc) as one
# static library, outbound_live_dns: the component, the datagram fuzzer and
# the tests all link it. It is made here, not in examples/live, because the
# fuzz build has the fuzzer without the examples.
#
# c-ares 1.22 brought the DNS record interface and later releases mark the
# calls it replaces deprecated: the query writer (dns_query.cc) uses it
# where the installed c-ares has it, and ares_create_query only where it
# does not. OUTBOUND_LIVE_ARES_DNS_RECORD says which, on the library and
# on what links it (the tests build their replies on the same interface).
include_guard(GLOBAL)
include(CheckCXXSymbolExists)

find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(OUTBOUND_LIVE_CARES IMPORTED_TARGET GLOBAL libcares)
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
    message(STATUS "c-ares ${OUTBOUND_LIVE_CARES_VERSION}: ares_create_query")
  endif()

  set(_dns ${PROJECT_SOURCE_DIR}/examples/live)
  add_library(outbound_live_dns STATIC ${_dns}/dns_match.cc ${_dns}/dns_query.cc
              ${_dns}/dns_reply_walk.cc ${_dns}/dns_wire.cc)
  target_include_directories(outbound_live_dns PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(outbound_live_dns PUBLIC PkgConfig::OUTBOUND_LIVE_CARES)
  if(OUTBOUND_LIVE_ARES_DNS_RECORD)
    target_compile_definitions(outbound_live_dns PUBLIC OUTBOUND_LIVE_ARES_DNS_RECORD=1)
  endif()
  outbound_list_warnings(outbound_live_dns)
endif()
