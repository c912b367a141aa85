# SPDX-License-Identifier: MIT
# Cross toolchain: 64-bit RISC-V Linux (Debian's g++-riscv64-linux-gnu).
# Test binaries run through qemu user-mode emulation with the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(QUOBREL_CROSS_TRIPLE riscv64-linux-gnu)
set(QUOBREL_QEMU_NAME qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/common/debian-cross-qemu.cmake)
