# Shared part of the Linux cross toolchain files. The file that includes it sets
# VANTREL_CROSS_TRIPLET (GNU triplet of the target), CMAKE_SYSTEM_PROCESSOR and
# VANTREL_CROSS_QEMU (the qemu-user program that runs the target's binaries).
#
# Two kinds of target root:
#  - Debian multiarch (the default): the target's -dev packages live beside the build machine's in
#    /usr/lib/<triplet> and /usr/include, the cross compiler's C and C++ runtime in /usr/<triplet>.
#  - a separate sysroot (Yocto SDK, Buildroot output): CMAKE_SYSROOT names it; everything is looked
#    up inside it only.
# Cache variables that may be given on the command line: CMAKE_SYSROOT, VANTREL_CROSS_PREFIX (prefix
# of the cross compilers, default "<triplet>-"), CMAKE_C_COMPILER, CMAKE_CXX_COMPILER,
# CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)

set(VANTREL_CROSS_PREFIX "${VANTREL_CROSS_TRIPLET}-"
    CACHE STRING "Prefix of the cross compilers (e.g. aarch64-poky-linux-)")
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${VANTREL_CROSS_PREFIX}gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${VANTREL_CROSS_PREFIX}g++)
endif()

# try_compile projects read this file again; they need to see the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_CROSS_PREFIX)

# Libraries in lib/<triplet> (Debian's layout, also in a sysroot made from Debian packages) are
# found before those in lib.
set(CMAKE_LIBRARY_ARCHITECTURE ${VANTREL_CROSS_TRIPLET})

if(CMAKE_SYSROOT)
  set(vantrel_target_root ${CMAKE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # pkg-config answers for the sysroot: its .pc files only, paths prefixed with the sysroot.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/lib/${VANTREL_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
else()
  # Multiarch: the target's libraries are found in /usr/lib/<triplet> through the library
  # architecture, the cross compiler's runtime in /usr/<triplet>, the root that re-rooted searches
  # start from. At run time the target root is / itself: the target's dynamic loader, C library
  # and libstdc++ are the multiarch packages (libc6:<arch>, libstdc++6:<arch>). The copies in
  # /usr/<triplet> are for linking only: their loader is a different build from the multiarch C
  # library, and the two mixed hang in the first pthread_create.
  set(vantrel_target_root /)
  set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_CROSS_TRIPLET})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  # The target's .pc files only, never the build machine's.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_LIBDIR}
      "/usr/lib/${VANTREL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# ctest runs the target's test programs through qemu-user; -L gives it the target root, where the
# target's dynamic loader and libraries are found.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(vantrel_qemu ${VANTREL_CROSS_QEMU})
  if(vantrel_qemu)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${vantrel_qemu} -L ${vantrel_target_root}
        CACHE STRING "Runs the target's programs on the build machine")
  endif()
endif()
