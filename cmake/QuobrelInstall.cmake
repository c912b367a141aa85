# SPDX-License-Identifier: MIT
# Installation, in GNU directories under any prefix: the two shared
# libraries (libquobrel.so.0, the classic DedeZizod; libquobrel-clean.so.0,
# the host API, once its target exists) with their link names, the headers
# quobrel/dede_zizod.h and quobrel/clean.h, the tool and its manual page, one
# CMake package (find_package(Quobrel) -> Quobrel::quobrel, Quobrel::clean),
# a pkg-config file per library, and the licence. Nothing in the tree names
# the prefix: the CMake files and the .pc files find it from their own place,
# so an installed tree may be moved. The tool finds libquobrel-clean from its
# own place (a run path relative to it); host programs that use a private
# prefix find its libraries through LD_LIBRARY_PATH.
include(CMakePackageConfigHelpers)
set(QUOBREL_SOVERSION 0)
set(QUOBREL_LICENSE MIT)
set(QUOBREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quobrel)

set(QUOBREL_INSTALLED_LIBRARIES quobrel)
if(TARGET quobrel_clean)
  list(APPEND QUOBREL_INSTALLED_LIBRARIES quobrel_clean)
  set_target_properties(quobrel_clean PROPERTIES EXPORT_NAME clean)
endif()
if(NOT WIN32)
  foreach(library IN LISTS QUOBREL_INSTALLED_LIBRARIES)
    get_target_property(soversion ${library} SOVERSION)
    if(NOT soversion)
      set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${QUOBREL_SOVERSION})
    endif()
  endforeach()
endif()

install(TARGETS ${QUOBREL_INSTALLED_LIBRARIES} EXPORT QuobrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT WIN32)
  file(RELATIVE_PATH QUOBREL_TOOL_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(quobrel_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${QUOBREL_TOOL_TO_LIB}")
endif()
install(TARGETS quobrel_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES engine/dede_zizod.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quobrel)
if(TARGET quobrel_clean)
  install(FILES api/quobrel/clean.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quobrel)
endif()
install(FILES docs/quobrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT QuobrelTargets NAMESPACE Quobrel:: DESTINATION ${QUOBREL_CMAKE_DIR})
configure_package_config_file(cmake/QuobrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuobrelConfig.cmake INSTALL_DESTINATION ${QUOBREL_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuobrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuobrelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QuobrelConfigVersion.cmake DESTINATION ${QUOBREL_CMAKE_DIR})

# How far up from the pkg-config directory the prefix lies.
file(RELATIVE_PATH QUOBREL_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUOBREL_PC_UP "${QUOBREL_PC_UP}")
set(QUOBREL_PKG_CONFIG_FILES quobrel)
if(TARGET quobrel_clean)
  list(APPEND QUOBREL_PKG_CONFIG_FILES quobrel-clean)
endif()
foreach(pc IN LISTS QUOBREL_PKG_CONFIG_FILES)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
