# Cross build for Linux arm64 with Debian's cross toolchain; tests run under
# qemu-user (see linux-cross.cmake for the packages).
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(_tollrdr_triplet aarch64-linux-gnu)
set(_tollrdr_processor aarch64)
set(_tollrdr_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
