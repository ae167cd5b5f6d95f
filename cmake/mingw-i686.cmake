# Cross build for Windows i386 with Debian's mingw-w64 (package
# g++-mingw-w64-i686). The win32 thread model is used on purpose: the
# platform layer talks to Win32 directly and the DLLs must not depend on
# winpthread.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_tollrdr_triplet i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_tollrdr_triplet}-gcc-win32 ${_tollrdr_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_tollrdr_triplet}-g++-win32 ${_tollrdr_triplet}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_tollrdr_triplet}-windres REQUIRED)
find_program(TOLLRDR_MINGW_DLLTOOL NAMES ${_tollrdr_triplet}-dlltool)
find_program(TOLLRDR_MINGW_OBJDUMP NAMES ${_tollrdr_triplet}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${_tollrdr_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything built here (the DLLs and the test programs) carries its C++ and
# GCC runtime inside, so it needs nothing beside the system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

