# SPDX-License-Identifier: BSD-2-Clause
# Install rules: the headers under include/outbound_list/services/, the
# libraries built (shared, static or both), a CMake package
# (outbound_list::outbound_list, the shared library when there is one, and
# outbound_list::outbound_list_static; SameMajorVersion), pkg-config files
# (outbound_list.pc, and outbound_list-static.pc beside a static library),
# the manual pages (outbound_list_man.cmake) and the licence and changelog
# in the documentation directory. Every file is installed by an install()
# rule, so DESTDIR and absolute directories work and install_manifest.txt
# lists them all.
include(CMakePackageConfigHelpers)

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/outbound_list)

install(TARGETS ${OUTBOUND_LIST_TARGETS} EXPORT outbound_list_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/outbound_list)
install(EXPORT outbound_list_targets NAMESPACE outbound_list::
  FILE outbound_list-targets.cmake DESTINATION ${_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/outbound_list-config.cmake.in
  ${PROJECT_BINARY_DIR}/outbound_list-config.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/outbound_list-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/outbound_list-config.cmake
              ${PROJECT_BINARY_DIR}/outbound_list-config-version.cmake
        DESTINATION ${_cmake_dir})

# pkg-config: the prefix is found from where the .pc file lies, so the
# installed tree may be moved or installed with --prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(OUTBOUND_LIST_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(OUTBOUND_LIST_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_d}}")
    set(OUTBOUND_LIST_PC_${_d} "${CMAKE_INSTALL_${_d}}")
  else()
    set(OUTBOUND_LIST_PC_${_d} "\${prefix}/${CMAKE_INSTALL_${_d}}")
  endif()
endforeach()
# outbound_list.pc links -loutbound_list: the shared library where there
# is one, since the linker prefers it. pkg-config --static cannot choose
# the archive beside it, so outbound_list-static.pc names the archive.
set(_pc_files "")
set(OUTBOUND_LIST_PC_NAME outbound_list)
set(OUTBOUND_LIST_PC_LIB -loutbound_list)
configure_file(${CMAKE_CURRENT_LIST_DIR}/outbound_list.pc.in
  ${PROJECT_BINARY_DIR}/outbound_list.pc @ONLY)
list(APPEND _pc_files ${PROJECT_BINARY_DIR}/outbound_list.pc)
if(OUTBOUND_LIST_BUILD_STATIC)
  set(OUTBOUND_LIST_PC_NAME outbound_list-static)
  set(OUTBOUND_LIST_PC_LIB -l:liboutbound_list.a)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/outbound_list.pc.in
    ${PROJECT_BINARY_DIR}/outbound_list-static.pc @ONLY)
  list(APPEND _pc_files ${PROJECT_BINARY_DIR}/outbound_list-static.pc)
endif()
install(FILES ${_pc_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${OUTBOUND_LIST_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
