# SPDX-License-Identifier: MIT
# Cross toolchain: 32-bit x86 Linux (Debian's g++-i686-linux-gnu).
# SSE2 arithmetic is forced so float results do not depend on x87 excess
# precision. The test binaries use the cross sysroot's libraries, so the
# host needs no i386 multiarch packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUOBREL_CROSS_TRIPLE i686-linux-gnu)
set(QUOBREL_CROSS_SYSROOT /usr/${QUOBREL_CROSS_TRIPLE})

set(CMAKE_C_COMPILER   ${QUOBREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUOBREL_CROSS_TRIPLE}-g++)

set(CMAKE_C_FLAGS_INIT   "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_FIND_ROOT_PATH ${QUOBREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An x86-64 kernel runs 32-bit x86 programs itself, so the tests run on the
# real processor in 32-bit mode, started through the cross sysroot's dynamic
# loader; elsewhere, or with -DQUOBREL_I686_QEMU=ON, under qemu-i386.
#
# Under qemu-i386 the guest's loader reads the host's /etc/ld.so.cache (qemu
# finds no copy under the sysroot and falls back to the host's file). On a
# host with libc6-i386 that cache names the host's own /lib32/libc.so.6, a
# different build of the C library than the sysroot's loader: their private
# layout differs, and the first pthread_create (or fork) walks a list that
# never ends. The library path makes the guest load the sysroot's C library.
set(QUOBREL_I686_LOADER ${QUOBREL_CROSS_SYSROOT}/lib/ld-linux.so.2)
execute_process(COMMAND ${QUOBREL_I686_LOADER} --version
  RESULT_VARIABLE QUOBREL_I686_NATIVE OUTPUT_QUIET ERROR_QUIET)
if(QUOBREL_I686_NATIVE EQUAL 0 AND NOT QUOBREL_I686_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOBREL_I686_LOADER} --library-path ${QUOBREL_CROSS_SYSROOT}/lib)
else()
  find_program(QUOBREL_QEMU NAMES qemu-i386 qemu-i386-static REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOBREL_QEMU} -L ${QUOBREL_CROSS_SYSROOT}
    -E LD_LIBRARY_PATH=${QUOBREL_CROSS_SYSROOT}/lib)
endif()
