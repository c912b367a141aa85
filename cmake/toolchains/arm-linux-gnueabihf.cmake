# SPDX-License-Identifier: MIT
# Cross toolchain: 32-bit ARM hard-float Linux (Debian's g++-arm-linux-gnueabihf).
# Test binaries run through qemu user-mode emulation with the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUOBREL_CROSS_TRIPLE arm-linux-gnueabihf)
set(QUOBREL_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/common/debian-cross-qemu.cmake)
