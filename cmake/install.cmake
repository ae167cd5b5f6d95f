# Install layout: both libraries (with soname), the public header, a
# pkg-config file per variant, the CMake package config (find_package(tollrdr)
# -> tollrdr::m1, tollrdr::cpc), the programs with their man pages and bash
# completion, the example configuration files and scenarios, and commented
# copies of the configuration files for /etc/tolv/. The Debian packages of
# debian/ are made from this layout.
#
# The build tree offers the same pkg-config files and CMake package, pointing
# at the build tree itself (PKG_CONFIG_PATH=build, -Dtollrdr_DIR=build); the
# files for the installed layout are written under CMakeFiles/ and are of use
# only once installed.
include(CMakePackageConfigHelpers)

set(TOLLRDR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tollrdr)
set(TOLLRDR_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
set(TOLLRDR_INSTALL_FILES ${PROJECT_BINARY_DIR}/CMakeFiles/tollrdr-install)

# pkg-config: relocatable by default (the prefix is found from the file's
# own place), so that a build installed with cmake --install --prefix
# anywhere is found there. A distribution's build turns that off
# (-DTOLLRDR_PKGCONFIG_RELOCATABLE=OFF, as debian/rules does) and gets the
# configured prefix written out (prefix=/usr), which pkg-config recognises:
# it leaves -I/usr/include and the multiarch -L out as the system's own.
# The build tree's file names the trees themselves.
option(TOLLRDR_PKGCONFIG_RELOCATABLE "Installed .pc files find their prefix from their own place" ON)
if(TOLLRDR_PKGCONFIG_RELOCATABLE)
  file(RELATIVE_PATH _pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(_pc_note "# Relocatable: the prefix is found from this file's own place.")
  set(_pc_prefix "\${pcfiledir}/${_pc_to_prefix}")
else()
  set(_pc_note "# Installed under ${CMAKE_INSTALL_PREFIX}.")
  set(_pc_prefix "${CMAKE_INSTALL_PREFIX}")
endif()
# One template for both variants; they differ in name, library and this line.
set(TOLLRDR_PC_ABOUT_m1 "M1 variant (MIFARE Classic blocks)")
set(TOLLRDR_PC_ABOUT_cpc "CPC variant (pass-card files and authentication)")
foreach(variant m1 cpc)
  set_target_properties(tollrdr_${variant} PROPERTIES EXPORT_NAME ${variant})
  target_include_directories(tollrdr_${variant} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  install(TARGETS tollrdr_${variant} EXPORT tollrdrTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Runtime
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  set(TOLLRDR_PC_ABOUT "${TOLLRDR_PC_ABOUT_${variant}}")
  set(TOLLRDR_PC_NOTE "${_pc_note}")
  set(TOLLRDR_PC_PREFIX "${_pc_prefix}")
  set(TOLLRDR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TOLLRDR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/tollrdr.pc.in
    ${TOLLRDR_INSTALL_FILES}/tollrdr-${variant}.pc @ONLY)
  install(FILES ${TOLLRDR_INSTALL_FILES}/tollrdr-${variant}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  set(TOLLRDR_PC_NOTE "# The build tree: the library as built, the header of the source tree.")
  set(TOLLRDR_PC_PREFIX "${PROJECT_BINARY_DIR}")
  set(TOLLRDR_PC_LIBDIR "$<TARGET_FILE_DIR:tollrdr_${variant}>")
  set(TOLLRDR_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/tollrdr.pc.in
    ${TOLLRDR_INSTALL_FILES}/tollrdr-${variant}-build.pc.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tollrdr-${variant}.pc
    INPUT ${TOLLRDR_INSTALL_FILES}/tollrdr-${variant}-build.pc.in)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/include/tollrdr.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The CMake package, installed and for the build tree.
install(EXPORT tollrdrTargets NAMESPACE tollrdr:: DESTINATION ${TOLLRDR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/tollrdrConfig.cmake.in
  ${TOLLRDR_INSTALL_FILES}/tollrdrConfig.cmake INSTALL_DESTINATION ${TOLLRDR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tollrdrConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${TOLLRDR_INSTALL_FILES}/tollrdrConfig.cmake
  ${PROJECT_BINARY_DIR}/tollrdrConfigVersion.cmake DESTINATION ${TOLLRDR_CMAKE_DIR})
export(EXPORT tollrdrTargets NAMESPACE tollrdr:: FILE ${PROJECT_BINARY_DIR}/tollrdrTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/tollrdrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tollrdrConfig.cmake INSTALL_DESTINATION ${PROJECT_BINARY_DIR})

set(TOLLRDR_CONFIG_EXAMPLES
  ${PROJECT_SOURCE_DIR}/examples/config/tolvcomm.ini
  ${PROJECT_SOURCE_DIR}/examples/config/cardtune.ini
  ${PROJECT_SOURCE_DIR}/examples/config/cpckeys.ini)
install(FILES ${TOLLRDR_CONFIG_EXAMPLES}
  ${PROJECT_SOURCE_DIR}/examples/scenarios/m1-lane.ini
  ${PROJECT_SOURCE_DIR}/examples/scenarios/cpc-lane.ini
  DESTINATION ${TOLLRDR_EXAMPLES_DIR})

# /etc/tolv/ is where the library looks when the working directory has no
# configuration file, so what goes there must change nothing as shipped:
# the examples with every setting commented out. The key file template
# never goes there (only into the examples).
foreach(name tolvcomm.ini cardtune.ini)
  file(READ ${PROJECT_SOURCE_DIR}/examples/config/${name} _text)
  string(REGEX REPLACE "(^|\n)([^;\\[\n])" "\\1;\\2" _text "${_text}")
  file(WRITE ${TOLLRDR_INSTALL_FILES}/etc/${name}
    "; As installed, every setting of this file is commented out, so it changes\n"
    "; nothing. Uncomment and edit what the lanes of this machine need.\n;\n${_text}")
  install(FILES ${TOLLRDR_INSTALL_FILES}/etc/${name} DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/tolv)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/examples/config/tolvcomm.ini ${PROJECT_SOURCE_DIR}/examples/config/cardtune.ini)

if(TARGET tollrdr)
  install(TARGETS tollrdr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/tollrdr.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/tollrdr
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
if(TARGET tollrdr-sim)
  install(TARGETS tollrdr-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/tollrdr-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/tollrdr-sim
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/man/tolvcomm.ini.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
