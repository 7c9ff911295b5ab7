# SPDX-License-Identifier: MIT
# 32-bit x86 Linux (i386), built with Debian's cross compiler. An x86-64
# kernel runs its code itself, so its own dynamic loader starts it, with the
# cross package's libraries.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(GOODRECORD_CROSS_TRIPLE i686-linux-gnu)
set(GOODRECORD_CROSS_LOADER ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
