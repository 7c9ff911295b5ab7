# SPDX-License-Identifier: MIT
# Makes the release tarball NAME.tar.gz in OUTPUT_DIR: the files that git
# tracks at HEAD in SOURCE_DIR, under NAME/. git archive gives them in a
# fixed order with fixed owners and modes and the commit's time, and gzip -n
# stores no name or time, so the same commit always gives the same bytes.
#
# Run by the dist target: cmake -DGIT=... -DSOURCE_DIR=... -DOUTPUT_DIR=...
# -DNAME=... -P dist.cmake
foreach(var IN ITEMS GIT SOURCE_DIR OUTPUT_DIR NAME)
    if(NOT ${var})
        message(FATAL_ERROR "dist.cmake: ${var} is not set")
    endif()
endforeach()

# The tarball holds HEAD; edits not yet committed would silently be left out.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "dist: git status failed in ${SOURCE_DIR}")
endif()
if(NOT changed STREQUAL "")
    message(FATAL_ERROR "dist: the tarball is made from HEAD, and these tracked files have "
                        "changes not committed:\n${changed}Commit or stash them first.")
endif()

set(tarball ${OUTPUT_DIR}/${NAME}.tar.gz)
# What git's configuration could change is set here: the modes, line ends
# and the compressor.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} -c tar.umask=0022 -c core.autocrlf=false
                        -c "tar.tar.gz.command=gzip -cn" archive
                        --format=tar.gz --prefix=${NAME}/ --output=${tarball} HEAD
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${tarball})
    message(FATAL_ERROR "dist: git archive failed")
endif()
file(SHA256 ${tarball} sha256)
message(STATUS "${tarball}, SHA-256 ${sha256}")
