# Cross build for 32-bit ARM Linux, hard-float ABI: Debian's g++-arm-linux-gnueabihf and the armhf
# -dev packages (dpkg --add-architecture armhf), or another sysroot through CMAKE_SYSROOT (see
# linux-cross.cmake and docs/developing.md).
#
#   cmake -S . -B build-cross-armhf -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(VANTREL_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VANTREL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# 64-bit time_t and file offsets: a device built today is still in service after 2038, and files
# past 2 GiB must stat. The library's interface carries neither type and none of the GLib, expat
# or GoogleTest functions it calls takes one, so this holds with Debian 12's armhf packages (which
# still use 32-bit time_t) as well as with a sysroot built for 64-bit time_t.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
