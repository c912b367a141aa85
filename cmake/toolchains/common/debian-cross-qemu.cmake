# SPDX-License-Identifier: MIT
# The common part of the Linux cross toolchains that use Debian's cross g++
# and run the test programs through qemu user-mode emulation with the cross
# sysroot. The including file sets CMAKE_SYSTEM_PROCESSOR,
# QUOBREL_CROSS_TRIPLE (the compiler's prefix) and QUOBREL_QEMU_NAME.
set(CMAKE_SYSTEM_NAME Linux)
set(QUOBREL_CROSS_SYSROOT /usr/${QUOBREL_CROSS_TRIPLE})

set(CMAKE_C_COMPILER   ${QUOBREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUOBREL_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${QUOBREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user installs qemu-NAME, qemu-user-static qemu-NAME-static.
find_program(QUOBREL_QEMU NAMES ${QUOBREL_QEMU_NAME} ${QUOBREL_QEMU_NAME}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOBREL_QEMU} -L ${QUOBREL_CROSS_SYSROOT})
