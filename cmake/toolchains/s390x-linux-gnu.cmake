# SPDX-License-Identifier: MIT
# Cross toolchain: IBM Z (s390x) Linux, big-endian (Debian's g++-s390x-linux-gnu).
# Test binaries run through qemu user-mode emulation with the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUOBREL_CROSS_TRIPLE s390x-linux-gnu)
set(QUOBREL_QEMU_NAME qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/common/debian-cross-qemu.cmake)
