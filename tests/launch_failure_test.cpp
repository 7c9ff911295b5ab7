// SPDX-License-Identifier: MIT
// A launch that fails says whose failure it is: a step of the suite's own,
// which fails the test, or the machine's refusal to start the program,
// which a probe may take for a feature that the machine lacks.

#include "failures.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

class LaunchFailure : public suite::Test {};

// Descriptors of /dev/null, open until all but left are taken.
std::vector<harness::Fd> all_descriptors_but(std::size_t left)
{
    std::vector<harness::Fd> taken;
    for (;;) {
        harness::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd.is_open()) {
            if (errno != EMFILE || taken.size() < left) {
                throw std::runtime_error(std::string("open /dev/null: ") + std::strerror(errno));
            }
            taken.resize(taken.size() - left);
            return taken;
        }
        taken.push_back(std::move(fd));
    }
}

TEST_F(LaunchFailure, ThatTheMachineRefusesIsAStartErrorNamingTheCall)
{
    const std::string missing = config::kScratchDir + "/no-such-program";
    try {
        (void)harness::run({missing}, {});
        ADD_FAILURE() << "a program that is not there ran";
    } catch (const harness::SuiteError &e) {
        ADD_FAILURE() << "taken for a step of the suite's own: " << e.what();
    } catch (const harness::StartError &e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("could not start " + missing + ": execve", 0), 0U)
            << e.what();
    }
}

// With all descriptors taken but two, the launch's second pipe fails.
// UndefinedBehaviorSanitizer checks a polymorphic object's type the first
// time with a pipe of its own, so a SuiteError is looked at first, and two
// descriptors are left for the other types that the throw meets.
TEST_F(LaunchFailure, OfTheSuitesOwnStepIsASuiteErrorNamingTheStepAndTheProgram)
{
    const harness::SuiteError seen(EMFILE, "looked at before the descriptors are taken");
    ASSERT_EQ(seen.step() + seen.program(), "looked at before the descriptors are taken");
    std::vector<harness::Fd> taken = all_descriptors_but(2);
    try {
        (void)harness::run({suite::kEmptyProgram}, {});
        taken.clear();
        ADD_FAILURE() << "the empty program ran with no descriptor free";
    } catch (const harness::SuiteError &e) {
        taken.clear();
        EXPECT_EQ(e.code(), std::errc::too_many_files_open) << e.what();
        EXPECT_EQ(e.step(), "pipe") << e.what();
        EXPECT_EQ(e.program(), suite::kEmptyProgram) << e.what();
    }
}

} // namespace
