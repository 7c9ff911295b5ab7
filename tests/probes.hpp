// SPDX-License-Identifier: MIT
// What a test needs of the machine or the build beyond a POSIX system with
// /dev/null, pipes, FIFOs and Unix sockets. Each feature has one probe, run once,
// which gives "" where the feature is there, or else what it found. A test
// that needs a missing feature skips with that reason, with one SKIP_IF; a
// feature that is there but misbehaves fails its tests.
#pragma once

#include "launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace probes {

enum class Feature {
    Tracing,                // strace, and leave to trace a program (ptrace)
    FaultInjection,         // an strace that takes the options that every fault row gives
    LimitOfARunningProgram, // prlimit(2), to change a running program's file-size limit
    ComparableTraces,       // traces of two programs that differ only by their own calls
    PseudoTerminal,         // a terminal that posix_openpt, grantpt and unlockpt make
    DevTty,                 // /dev/tty, for a controlling terminal
    DevFull,                // /dev/full, a device that is always full
    ImportList,             // a list of what the program imports from libraries
    Groff,                  // groff, to check the man page
    Mandoc,                 // mandoc, to check the man page
    RunsFromTheBuildTree,   // programs can be run from a directory made in the build tree
    // What a program's start needs, found by starting the empty program: a
    // monitor that starts programs itself (valgrind) may need more.
    StartWithStandardErrorClosed, // it needs no standard error
    StartWritesNoFile,            // it writes no file, so a size limit of 0 doesn't kill it
    CheapStart,                   // it takes less CPU than kCheapStartCpu
    ChosenArgv0, // a program can be started under a name the test chooses, emulator or not
    // The numbers that sigaction refuses, since the C library keeps them for
    // itself (glibc's 32 and 33), can be ignored and asked about through the
    // system call.
    SignalsOfTheCLibrary,
};

// The most CPU that a start may take for CheapStart: half of the least that
// a test which judges a program's CPU allows it in all.
inline constexpr std::chrono::milliseconds kCheapStartCpu{100};

// Why feature is missing here, from its probe; "" where it is there.
const std::string &why_missing(Feature feature);

// The first of the features' reasons, or "".
std::string why_missing(const std::vector<Feature> &features);

// Why the hard limits leave no room to start a program with the launch's
// arguments and environment, found by starting the empty program with
// them; or "".
std::string why_no_room_for_arguments(const harness::Launch &launch);

// Why the soft descriptor limit leaves no room for a run of the harness
// while the test holds descriptors of its own open; or "". Reckoned at each
// call, with no run: those open below the limit now, the test's own, and
// what a run needs as it starts, the child's set-up included
// (harness::Child::kStartDescriptors).
std::string why_no_room_for_a_run(int descriptors);

// Why the file-size limit leaves no room for a file of bytes, for what;
// or "".
std::string why_no_room_for_file(unsigned long long bytes, const std::string &what);

} // namespace probes

// Skips the running test, giving the reason, if there is one.
#define SKIP_IF(reason)                                                                            \
    do {                                                                                           \
        const std::string skip_reason_ = (reason);                                                 \
        if (!skip_reason_.empty()) {                                                               \
            GTEST_SKIP() << skip_reason_;                                                          \
        }                                                                                          \
    } while (false)
