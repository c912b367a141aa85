# Cross toolchain: 64-bit ARM Linux (Debian's g++-aarch64-linux-gnu).
# Test binaries run through qemu user-mode emulation with the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUOBREL_CROSS_TRIPLE aarch64-linux-gnu)
set(QUOBREL_CROSS_SYSROOT /usr/${QUOBREL_CROSS_TRIPLE})

set(CMAKE_C_COMPILER   ${QUOBREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUOBREL_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${QUOBREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user installs qemu-aarch64, qemu-user-static qemu-aarch64-static.
find_program(QUOBREL_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOBREL_QEMU} -L ${QUOBREL_CROSS_SYSROOT})
