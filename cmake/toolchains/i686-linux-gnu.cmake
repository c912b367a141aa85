# Cross toolchain: 32-bit x86 Linux (Debian's g++-i686-linux-gnu).
# SSE2 arithmetic is forced so float results do not depend on x87 excess
# precision. Test binaries run under qemu-i386 with the cross sysroot, so the
# host needs neither i386 multiarch libraries nor IA-32 kernel support.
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

# qemu-user installs qemu-i386, qemu-user-static qemu-i386-static.
find_program(QUOBREL_QEMU NAMES qemu-i386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOBREL_QEMU} -L ${QUOBREL_CROSS_SYSROOT})
