// SPDX-License-Identifier: MIT
// What a test runs: the program under test and the control programs built
// the same way, the emulator that runs them in a cross build, and how to
// start one on the target.
#pragma once

#include "config.hpp"
#include "launch.hpp"

#include <string>
#include <vector>

namespace programs {

inline const std::string kProgram = GOODRECORD_PATH;
inline const std::string kEmptyProgram = GOODRECORD_EMPTY_PROGRAM_PATH;
inline const std::string kCloseControl = GOODRECORD_CLOSE_CONTROL_PATH;
inline const std::string kDescriptorList = GOODRECORD_DESCRIPTOR_LIST_PATH;
inline const std::string kNeverEnds = GOODRECORD_NEVER_ENDS_PATH;
inline const std::string kLeavesAChild = GOODRECORD_LEAVES_A_CHILD_PATH;
inline const std::string kProcessState = GOODRECORD_PROCESS_STATE_PATH;
inline const std::string &kLine = config::kLine;

// What runs the target's programs, known by the emulator's name.
enum class Emulator {
    None,          // a native build: the programs run themselves
    QemuUser,      // qemu-user, for another architecture
    DynamicLoader, // the target's own loader, where the kernel runs the target's code
    Unknown,
};
Emulator emulator();

// The words that start program on the target: itself natively, under the
// emulator in a cross build. There launch.name moves to the emulator's
// option for the program's argv[0] (qemu-user's -0, a loader's --argv0);
// any other emulator throws std::invalid_argument (tests that name the
// program need Feature::ChosenArgv0).
std::vector<std::string> on_target(const std::string &program, harness::Launch &launch);

// Starts program on the target as launch says, and waits for it to end.
harness::Result run_on_target(const std::string &program, harness::Launch launch);

// Starts goodrecord as launch says, and waits for it to end.
harness::Result run_goodrecord(const harness::Launch &launch);

} // namespace programs
