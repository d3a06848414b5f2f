# SPDX-License-Identifier: BSD-2-Clause
# c-ares, found by pkg-config as PkgConfig::OUTBOUND_LIVE_CARES (and
# OUTBOUND_LIVE_CARES_FOUND), and whether it has the DNS record interface
# of 1.22 and later (OUTBOUND_LIVE_ARES_DNS_RECORD): the live stack's DNS
# message code (live/dns) is written on the one or the older calls.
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
endif()
