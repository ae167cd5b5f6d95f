# The release archive of the cross build (Windows i386): the target
# "package" (or cpack in the build directory) writes
# tollrdr-<version>-win32.zip, holding
#   bin/      tollrdr_m1.dll, tollrdr_cpc.dll and tollrdr.exe, the command-line tool
#   include/  tollrdr.h
#   lib/      the .def files (decorated stdcall names), import libraries for
#             MinGW (libtollrdr_<variant>.dll.a) and for Microsoft's linker
#             (tollrdr_<variant>.lib)
#   config/   commented example TOLVCOMM.INI, CardTune.ini and cpckeys.ini
#   crypto/   the crypto-module kit: cryptodll.h, CryptoDLL.def and the
#             example module CryptoDLL.c
#   delphi/   the Delphi unit Tollrdr.pas
#   msvc/     tollrdr.props, a Visual Studio property sheet
#   csharp/   the C# binding
#   README.md, docs/windows.md (the Windows guide), docs/performance.md
# The example and kit files (config/, crypto/, delphi/, msvc/) have CRLF
# line ends, as Windows editors and tools expect.
#
# Both import libraries come from the .def file with the decoration "killed"
# (-k): a caller's reference to _JT_OpenReader@8 imports the DLL's plain
# JT_OpenReader. The linker's own import library would name the symbols
# without their decoration, which a stdcall caller never references. The
# MSVC one needs llvm-dlltool (Debian's llvm); without it the archive has
# none and says so at configure time.
find_program(TOLLRDR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(NOT TOLLRDR_MINGW_DLLTOOL)
  message(FATAL_ERROR "i686-w64-mingw32-dlltool not found (binutils-mingw-w64-i686)")
endif()
if(NOT TOLLRDR_LLVM_DLLTOOL)
  message(WARNING "llvm-dlltool not found (Debian: llvm): the archive has no MSVC import libraries")
endif()

set(_implib_dir ${PROJECT_BINARY_DIR}/implib)
set(_implibs "")
foreach(variant m1 cpc)
  set(_def ${PROJECT_BINARY_DIR}/src/tollrdr_${variant}.def)
  set(_dll tollrdr_${variant}.dll)
  set(_mingw ${_implib_dir}/libtollrdr_${variant}.dll.a)
  add_custom_command(OUTPUT ${_mingw}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_implib_dir}
    COMMAND ${TOLLRDR_MINGW_DLLTOOL} -d ${_def} -D ${_dll} -k -l ${_mingw}
    DEPENDS ${_def}
    COMMENT "MinGW import library of ${_dll}")
  list(APPEND _implibs ${_mingw})
  install(FILES ${_def} ${_mingw} DESTINATION lib)
  if(TOLLRDR_LLVM_DLLTOOL)
    set(_msvc ${_implib_dir}/tollrdr_${variant}.lib)
    add_custom_command(OUTPUT ${_msvc}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_implib_dir}
      COMMAND ${TOLLRDR_LLVM_DLLTOOL} -m i386 -d ${_def} -D ${_dll} -k -l ${_msvc}
      DEPENDS ${_def}
      COMMENT "MSVC import library of ${_dll}")
    list(APPEND _implibs ${_msvc})
    install(FILES ${_msvc} DESTINATION lib)
  endif()
  install(TARGETS tollrdr_${variant} RUNTIME DESTINATION bin)
endforeach()
add_custom_target(tollrdr_import_libraries ALL DEPENDS ${_implibs})

install(FILES ${PROJECT_SOURCE_DIR}/include/tollrdr.h DESTINATION include)

# A copy of a text file with CRLF line ends, in the build tree, installed to
# a directory of the archive (written again whenever CMake runs, which the
# source file's change makes it do).
set(_crlf_dir ${PROJECT_BINARY_DIR}/crlf)
function(tollrdr_install_crlf source destination)
  get_filename_component(_name "${source}" NAME)
  file(READ "${source}" _text)
  string(REPLACE "\r\n" "\n" _text "${_text}")
  string(REPLACE "\n" "\r\n" _text "${_text}")
  file(WRITE "${_crlf_dir}/${destination}/${_name}" "${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  install(FILES "${_crlf_dir}/${destination}/${_name}" DESTINATION ${destination})
endfunction()
foreach(_file TOLVCOMM.INI CardTune.ini cpckeys.ini)
  tollrdr_install_crlf(${PROJECT_SOURCE_DIR}/examples/config/windows/${_file} config)
endforeach()
tollrdr_install_crlf(${PROJECT_SOURCE_DIR}/include/cryptodll.h crypto)
tollrdr_install_crlf(${PROJECT_SOURCE_DIR}/examples/windows/CryptoDLL.def crypto)
tollrdr_install_crlf(${PROJECT_SOURCE_DIR}/examples/windows/CryptoDLL.c crypto)
tollrdr_install_crlf(${PROJECT_SOURCE_DIR}/bindings/delphi/Tollrdr.pas delphi)
tollrdr_install_crlf(${PROJECT_SOURCE_DIR}/examples/windows/tollrdr.props msvc)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/csharp/Tollrdr.cs DESTINATION csharp)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/docs/performance.md
  DESTINATION docs)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tollrdr)
set(CPACK_PACKAGE_VENDOR "tollrdr developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME tollrdr-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
