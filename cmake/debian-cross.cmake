# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: Debian's cross compiler for
# GOODRECORD_CROSS_TRIPLE, its libraries under /usr/TRIPLE, and what runs
# what is built, pointed at those libraries so that nothing machine-wide
# (binfmt_misc, a multiarch libc) needs to be installed or registered:
# qemu-user (GOODRECORD_CROSS_QEMU) for another architecture, or, where the
# host's kernel runs the target's code itself, the target's own dynamic
# loader (GOODRECORD_CROSS_LOADER, a file name under /usr/TRIPLE/lib).
set(CMAKE_SYSTEM_NAME Linux)

set(GOODRECORD_CROSS_SYSROOT /usr/${GOODRECORD_CROSS_TRIPLE})
find_program(GOODRECORD_CROSS_CC ${GOODRECORD_CROSS_TRIPLE}-gcc)
find_program(GOODRECORD_CROSS_CXX ${GOODRECORD_CROSS_TRIPLE}-g++)
if(NOT GOODRECORD_CROSS_CC OR NOT GOODRECORD_CROSS_CXX)
    message(FATAL_ERROR "No ${GOODRECORD_CROSS_TRIPLE}-g++: install Debian's "
                        "g++-${GOODRECORD_CROSS_TRIPLE} (the package named for the triple).")
endif()

# C too: the GoogleTest sources built with the tests enable it.
set(CMAKE_C_COMPILER ${GOODRECORD_CROSS_CC})
set(CMAKE_CXX_COMPILER ${GOODRECORD_CROSS_CXX})

if(GOODRECORD_CROSS_LOADER)
    set(GOODRECORD_CROSS_EMULATOR ${GOODRECORD_CROSS_SYSROOT}/lib/${GOODRECORD_CROSS_LOADER})
    if(NOT EXISTS ${GOODRECORD_CROSS_EMULATOR})
        message(FATAL_ERROR "No ${GOODRECORD_CROSS_EMULATOR} to run the tests: install Debian's "
                            "g++-${GOODRECORD_CROSS_TRIPLE}, which brings the target's libc.")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${GOODRECORD_CROSS_EMULATOR}
        --library-path ${GOODRECORD_CROSS_SYSROOT}/lib)
else()
    find_program(GOODRECORD_CROSS_EMULATOR ${GOODRECORD_CROSS_QEMU})
    if(NOT GOODRECORD_CROSS_EMULATOR)
        message(FATAL_ERROR "No ${GOODRECORD_CROSS_QEMU} to run the tests: install Debian's qemu-user.")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${GOODRECORD_CROSS_EMULATOR} -L ${GOODRECORD_CROSS_SYSROOT})
endif()

# Libraries and headers from the target's tree only; programs (the test
# tools) from the host.
set(CMAKE_FIND_ROOT_PATH ${GOODRECORD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
