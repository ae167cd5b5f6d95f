# Cross build for Linux armhf (32-bit ARM, hard float) with Debian's cross
# toolchain; tests run under qemu-user (see linux-cross.cmake).
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(_tollrdr_triplet arm-linux-gnueabihf)
set(_tollrdr_processor arm)
set(_tollrdr_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
