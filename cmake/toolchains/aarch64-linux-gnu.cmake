# Cross build for 64-bit ARM Linux: Debian's g++-aarch64-linux-gnu and the arm64 -dev packages
# (dpkg --add-architecture arm64), or another sysroot through CMAKE_SYSROOT (see linux-cross.cmake
# and docs/developing.md).
#
#   cmake -S . -B build-cross-arm64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(VANTREL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VANTREL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
