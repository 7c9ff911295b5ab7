# SPDX-License-Identifier: MIT
# 64-bit Arm Linux (arm64), built with Debian's cross compiler and run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GOODRECORD_CROSS_TRIPLE aarch64-linux-gnu)
set(GOODRECORD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
