# Shared part of the Linux cross toolchain files (aarch64-linux-gnu.cmake,
# arm-linux-gnueabihf.cmake): Debian's cross compilers (crossbuild-essential-
# <arch>), the libraries of the multiarch -dev packages of that architecture
# (dpkg --add-architecture <arch>), and qemu-user to run what is built, so
# that CTest and gtest_discover_tests run the tests under emulation. Needs
# _tollrdr_triplet, _tollrdr_processor and _tollrdr_qemu set first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_tollrdr_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${_tollrdr_triplet})

find_program(CMAKE_C_COMPILER NAMES ${_tollrdr_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_tollrdr_triplet}-g++ REQUIRED)

# Programs of the build machine, libraries and headers of the target only
# (multiarch: /usr/lib/<triplet>, /usr/include/<triplet>, /usr/include).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config of the target's .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_tollrdr_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The target's dynamic loader and libraries come from the multiarch packages
# (libc6:<arch>, libstdc++6:<arch>), where qemu finds them by their own paths.
find_program(TOLLRDR_QEMU NAMES ${_tollrdr_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLLRDR_QEMU})
