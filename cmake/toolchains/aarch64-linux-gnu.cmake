# SPDX-License-Identifier: MIT
# Cross toolchain: 64-bit ARM Linux (Debian's g++-aarch64-linux-gnu).
# Test binaries run through qemu user-mode emulation with the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUOBREL_CROSS_TRIPLE aarch64-linux-gnu)
set(QUOBREL_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/common/debian-cross-qemu.cmake)
