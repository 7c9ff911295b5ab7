# SPDX-License-Identifier: MIT
# x86-64 Linux with musl as the C library instead of glibc, built with Zig's
# C/C++ driver, which links musl (and libc++) statically. No system name is
# set: the build is for this kind of machine, and its tests run here natively.
set(GOODRECORD_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
