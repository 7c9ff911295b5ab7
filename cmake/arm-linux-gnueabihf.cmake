# SPDX-License-Identifier: MIT
# 32-bit Arm Linux, hard float (armhf), built with Debian's cross compiler and run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(GOODRECORD_CROSS_TRIPLE arm-linux-gnueabihf)
set(GOODRECORD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
