# Install layout and the Debian package: both libraries (with soname), the
# public header, a pkg-config file per variant, the CMake package config
# (find_package(tollrdr) -> tollrdr::m1, tollrdr::cpc), the example
# configuration files and scenarios, the tools.
include(CMakePackageConfigHelpers)

set(TOLLRDR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tollrdr)
set(TOLLRDR_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)

file(RELATIVE_PATH TOLLRDR_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TOLLRDR_PC_TO_PREFIX "${TOLLRDR_PC_TO_PREFIX}")
foreach(variant m1 cpc)
  set_target_properties(tollrdr_${variant} PROPERTIES EXPORT_NAME ${variant})
  install(TARGETS tollrdr_${variant} EXPORT tollrdrTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Runtime
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/tollrdr-${variant}.pc.in
    ${PROJECT_BINARY_DIR}/tollrdr-${variant}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tollrdr-${variant}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/include/tollrdr.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tollrdrTargets NAMESPACE tollrdr:: DESTINATION ${TOLLRDR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/tollrdrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tollrdrConfig.cmake INSTALL_DESTINATION ${TOLLRDR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tollrdrConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tollrdrConfig.cmake
  ${PROJECT_BINARY_DIR}/tollrdrConfigVersion.cmake DESTINATION ${TOLLRDR_CMAKE_DIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/examples/config/tolvcomm.ini
  ${PROJECT_SOURCE_DIR}/examples/config/cardtune.ini
  ${PROJECT_SOURCE_DIR}/examples/config/cpckeys.ini
  ${PROJECT_SOURCE_DIR}/examples/scenarios/m1-lane.ini
  ${PROJECT_SOURCE_DIR}/examples/scenarios/cpc-lane.ini
  DESTINATION ${TOLLRDR_EXAMPLES_DIR})

if(NOT WIN32)
  if(TARGET tollrdr)
    install(TARGETS tollrdr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(TARGET tollrdr-sim)
    install(TARGETS tollrdr-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

# cpack -G DEB: one package with both variants and the tools.
set(CPACK_PACKAGE_NAME tollrdr)
set(CPACK_PACKAGE_VENDOR "tollrdr developers")
set(CPACK_PACKAGE_CONTACT "tollrdr developers <tollrdr@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Toll-lane card reader interface library (M1 and CPC variants)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The dependencies come from dpkg-shlibdeps where dpkg-dev is installed.
find_program(TOLLRDR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLLRDR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libssl3")
endif()
include(CPack)
