# SPDX-License-Identifier: MIT
# macOS on 64-bit Arm, cross-built from Linux with Zig's C/C++ driver, which
# carries macOS's libc headers, libc++ and a Mach-O linker: no Apple SDK. The
# results are built and linked, never run, since nothing here runs Darwin code.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
# No SDK and no xcrun to find one: Zig has the headers and libraries.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# Zig ignores -mmacosx-version-min when it links, and takes the oldest macOS
# from its target instead. CMake reads MACOSX_DEPLOYMENT_TARGET only when it
# builds on a Mac, so the environment is consulted here.
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET AND NOT "$ENV{MACOSX_DEPLOYMENT_TARGET}" STREQUAL "")
    set(CMAKE_OSX_DEPLOYMENT_TARGET "$ENV{MACOSX_DEPLOYMENT_TARGET}" CACHE STRING
        "Oldest macOS the build runs on" FORCE)
endif()
set(GOODRECORD_ZIG_TARGET aarch64-macos)
if(CMAKE_OSX_DEPLOYMENT_TARGET)
    string(APPEND GOODRECORD_ZIG_TARGET ".${CMAKE_OSX_DEPLOYMENT_TARGET}")
endif()

# The Darwin platform needs install_name_tool even though nothing is installed.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES install_name_tool llvm-install-name-tool-14
                                           llvm-install-name-tool)
if(NOT CMAKE_INSTALL_NAME_TOOL)
    message(FATAL_ERROR "No install_name_tool for the macOS cross build: install Debian's llvm-14.")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
