// SPDX-License-Identifier: MIT
// What the test files share: the program under test, how to start it, the
// outcomes it may end in, and how a table's rows are named.
#pragma once

#include "config.hpp"
#include "harness.hpp"
#include "outcome.hpp"
#include "probes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace suite {

inline const std::string kProgram = GOODRECORD_PATH;
inline const std::string kEmptyProgram = GOODRECORD_EMPTY_PROGRAM_PATH;
inline const std::string kCloseControl = GOODRECORD_CLOSE_CONTROL_PATH;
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

// What goodrecord writes to standard error when its output fails with error.
std::string write_error(int error);

// Status 0, the line on standard output and nothing on standard error.
outcome::Outcome succeeds();
// Status 1, nothing on standard output, and the message for error once on
// standard error.
outcome::Outcome fails_with(int error);
// Killed by signal, with nothing on standard output or error.
outcome::Outcome killed_by(int signal);

// The base of every test: a test that the descriptor limit leaves no room
// for skips and says so, instead of failing.
class Test : public testing::Test {
  protected:
    // descriptors: how many the test holds open of its own while it runs the
    // program.
    explicit Test(int descriptors = 0) : descriptors_(descriptors) {}
    void SetUp() override { SKIP_IF(probes::why_no_room_for_a_run(descriptors_)); }

  private:
    int descriptors_;
};

// Case tables name their rows, and print them, by their name column.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

} // namespace suite
