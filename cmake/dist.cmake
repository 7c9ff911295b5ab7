# SPDX-License-Identifier: MIT
# Makes the tarball of HEAD in SOURCE_DIR, in OUTPUT_DIR: the files that git
# tracks at HEAD, under a directory of the tarball's own name. git archive
# gives them in a fixed order with fixed owners and modes and the commit's
# time, and gzip -n stores no name or time, so the same commit always gives
# the same bytes.
#
# The release commit of a version is the last commit that changed the
# version in project(): whose version differs from each of its parents'. A
# merge that takes the version of one parent, as a merge of main into a
# branch does, changed nothing. The release commit alone makes
# goodrecord-VERSION.tar.gz. Any other commit makes
# goodrecord-VERSION-N-gHASH.tar.gz, N commits past the release commit, HASH
# its own, as git describe would name it. No tag is needed.
#
# The name, without .tar.gz, is left in OUTPUT_DIR/dist-name, so that
# scripts can find the tarball on any commit.
#
# Run by the dist target: cmake -DGIT=... -DSOURCE_DIR=... -DOUTPUT_DIR=...
# -P dist.cmake. With -DPRINT=release or -DPRINT=name instead of OUTPUT_DIR,
# it prints the release commit's hash, or the name, and makes nothing.
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS GIT SOURCE_DIR)
    if(NOT ${var})
        message(FATAL_ERROR "dist.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT PRINT AND NOT OUTPUT_DIR)
    message(FATAL_ERROR "dist.cmake: OUTPUT_DIR is not set")
endif()
if(PRINT AND NOT PRINT MATCHES "^(release|name)$")
    message(FATAL_ERROR "dist.cmake: PRINT is release or name, not ${PRINT}")
endif()

# A name left by an earlier run would point at another commit's tarball.
if(OUTPUT_DIR)
    file(REMOVE ${OUTPUT_DIR}/dist-name)
endif()

# git's output, without its last line end, in out; a failure stops here.
function(git out)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ${ARGN}
                    OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " words "${ARGN}")
        message(FATAL_ERROR "dist: git ${words} failed in ${SOURCE_DIR}: ${error}")
    endif()
    set(${out} "${output}" PARENT_SCOPE)
endfunction()

# The version in project() at a commit; empty where it sets none, or where
# the commit has no CMakeLists.txt.
function(version_at out commit)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} show ${commit}:CMakeLists.txt
                    OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE status)
    set(version "")
    if(status EQUAL 0 AND text MATCHES "project\\(goodrecord[ \t\r\n]+VERSION[ \t\r\n]+([0-9][0-9.]*)")
        set(version ${CMAKE_MATCH_1})
    endif()
    set(${out} "${version}" PARENT_SCOPE)
endfunction()

set(unshallow "Fetch the whole history with `git fetch --unshallow`, then run this again.")
git(shallow rev-parse --is-shallow-repository)
set(cut "")
if(shallow STREQUAL "true")
    # The commits whose parents this clone lacks.
    git(shallow_file rev-parse --git-path shallow)
    if(NOT IS_ABSOLUTE ${shallow_file})
        set(shallow_file ${SOURCE_DIR}/${shallow_file})
    endif()
    file(STRINGS ${shallow_file} cut)
endif()

git(head rev-parse HEAD)
version_at(version HEAD)
if(version STREQUAL "")
    message(FATAL_ERROR "dist: CMakeLists.txt at HEAD sets no version in project(goodrecord VERSION ...)")
endif()

# The commits that changed CMakeLists.txt, each before its parents. A
# commit whose parents a shallow clone lacks is listed as a root, which
# can't be told from a real one.
git(changed rev-list --topo-order HEAD -- CMakeLists.txt)
string(REPLACE "\n" ";" changed "${changed}")
set(release "")
foreach(commit IN LISTS changed)
    if(commit IN_LIST cut)
        message(FATAL_ERROR "dist: this clone is shallow, and its history stops at ${commit}, before "
                            "the commit that set version ${version} was found. ${unshallow}")
    endif()
    version_at(now ${commit})
    # The commit, then its parents; a root has none, and sets a version
    # where it has one.
    git(parents rev-list --parents -n 1 ${commit})
    string(REPLACE " " ";" parents "${parents}")
    list(REMOVE_AT parents 0)
    set(changes_it TRUE)
    if(parents STREQUAL "" AND now STREQUAL "")
        set(changes_it FALSE)
    endif()
    foreach(parent IN LISTS parents)
        version_at(before ${parent})
        if(now STREQUAL before)
            set(changes_it FALSE)
            break()
        endif()
    endforeach()
    if(changes_it)
        set(release ${commit})
        break()
    endif()
endforeach()
if(release STREQUAL "")
    message(FATAL_ERROR "dist: no commit before HEAD sets the version in project()")
endif()
version_at(released ${release})
if(NOT released STREQUAL version)
    message(FATAL_ERROR "dist: the last commit that changed the version, ${release}, sets "
                        "${released}, but HEAD's project() says ${version}")
endif()

# Everything since the release must be here, or the count falls short and a
# later change of the version may be out of sight.
git(since rev-list ${release}..HEAD)
string(REPLACE "\n" ";" since "${since}")
foreach(commit IN LISTS since)
    if(commit IN_LIST cut)
        message(FATAL_ERROR "dist: this clone is shallow, and lacks the parents of ${commit}, "
                            "which came after ${version}'s release commit ${release}. ${unshallow}")
    endif()
endforeach()
list(LENGTH since past)

if(past EQUAL 0)
    set(name goodrecord-${version})
else()
    git(short rev-parse --short HEAD)
    set(name goodrecord-${version}-${past}-g${short})
endif()

if(PRINT STREQUAL "release")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${release})
    return()
elseif(PRINT STREQUAL "name")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${name})
    return()
endif()

# The tarball holds HEAD; edits not yet committed would silently be left out.
git(changes status --porcelain --untracked-files=no)
if(NOT changes STREQUAL "")
    message(FATAL_ERROR "dist: the tarball is made from HEAD, and these tracked files have "
                        "changes not committed:\n${changes}\nCommit or stash them first.")
endif()

set(tarball ${OUTPUT_DIR}/${name}.tar.gz)
# What git's configuration could change is set here: the modes, line ends
# and the compressor.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} -c tar.umask=0022 -c core.autocrlf=false
                        -c "tar.tar.gz.command=gzip -cn" archive
                        --format=tar.gz --prefix=${name}/ --output=${tarball} HEAD
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${tarball})
    message(FATAL_ERROR "dist: git archive failed")
endif()
file(WRITE ${OUTPUT_DIR}/dist-name "${name}\n")
file(SHA256 ${tarball} sha256)
git(release_short rev-parse --short ${release})
if(past EQUAL 0)
    message(STATUS "${tarball}, SHA-256 ${sha256}: the release of ${version}, commit ${release_short}")
else()
    set(commits commits)
    if(past EQUAL 1)
        set(commits commit)
    endif()
    message(STATUS "${tarball}, SHA-256 ${sha256}: a snapshot, ${past} ${commits} past "
                   "${version}'s release commit ${release_short}")
endif()
