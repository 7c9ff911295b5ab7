// SPDX-License-Identifier: MIT
// A launch that fails says whose failure it is: a step of the suite's own,
// which fails the test, or the machine's refusal to start the program,
// which a probe may take for a feature that the machine lacks.

#include "failures.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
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

// What the empty program's launch threw, or nothing.
std::exception_ptr launch_failure()
{
    try {
        (void)harness::run({suite::kEmptyProgram}, {});
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Whether thrown is the failure of one of the launch's own pipes.
bool is_a_pipe_of_the_launchs(const std::exception_ptr &thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const harness::SuiteError &e) {
        return e.step() == "pipe";
    } catch (...) {
        return false;
    }
}

// Whether thrown is a step of the child's set-up that met the descriptor
// limit, thrown as the suite's own and naming program, the path executed:
// the empty program, or the emulator that runs it on the target.
testing::AssertionResult is_a_step_of_the_childs(const std::exception_ptr &thrown,
                                                 const std::string &program = suite::kEmptyProgram)
{
    const std::string in_the_child = ", in the child before it executes";
    try {
        std::rethrow_exception(thrown);
    } catch (const harness::SuiteError &e) {
        const std::string &step = e.step();
        if (e.code() == std::errc::too_many_files_open && step.size() > in_the_child.size() &&
            step.compare(step.size() - in_the_child.size(), std::string::npos, in_the_child) == 0 &&
            e.program() == program) {
            return testing::AssertionSuccess() << e.what();
        }
        return testing::AssertionFailure()
               << "a SuiteError, but not the child's step at the descriptor limit for " << program
               << ": " << e.what();
    } catch (const harness::StartError &e) {
        return testing::AssertionFailure() << "taken for the machine's refusal: " << e.what();
    } catch (...) {
        return testing::AssertionFailure() << harness::what_was_thrown(std::current_exception());
    }
}

// The descriptors taken so that the child's set-up is what meets the limit,
// how many are left free, and what the launch threw there.
struct ChildAtTheLimit {
    std::vector<harness::Fd> taken;
    std::size_t left;
    std::exception_ptr thrown;
};

// With all descriptors taken but as many as the launch's own pipes need, the
// child's set-up is what meets the limit, such as its open of /dev/null for
// standard input. Fewer left, and a pipe of the launch's fails first. Two
// are left at the least, for UndefinedBehaviorSanitizer, as above.
ChildAtTheLimit take_all_but_what_the_launchs_pipes_need()
{
    constexpr std::size_t kMostLeft = 16;
    ChildAtTheLimit at{all_descriptors_but(2), 2, nullptr};
    at.thrown = launch_failure();
    while (at.thrown && is_a_pipe_of_the_launchs(at.thrown) && at.left < kMostLeft &&
           !at.taken.empty()) {
        at.taken.pop_back();
        ++at.left;
        at.thrown = launch_failure();
    }
    return at;
}

TEST_F(LaunchFailure, OfTheChildsSetUpIsASuiteErrorNamingTheStepAndTheProgram)
{
    const harness::SuiteError seen(EMFILE, "looked at before the descriptors are taken");
    ASSERT_EQ(seen.step() + seen.program(), "looked at before the descriptors are taken");
    ChildAtTheLimit at = take_all_but_what_the_launchs_pipes_need();
    at.taken.clear();
    ASSERT_TRUE(at.thrown) << "the empty program ran with " << at.left << " descriptors free";
    EXPECT_TRUE(is_a_step_of_the_childs(at.thrown)) << "with " << at.left << " descriptors free";
}

// The probe of room for a run takes only the limit's own refusals for a want
// of room: the child's set-up that meets the limit, as above, is the suite's
// own failure. So it goes through, and leaves no answer: the probe asks again
// once there is room. kHeld descriptors are held by no test's fixture, so that
// the probe has no answer for them before.
TEST_F(LaunchFailure, OfTheChildsSetUpGoesThroughTheRoomProbeAndLeavesNoAnswer)
{
    constexpr int kHeld = 5;
    harness::Launch plain;
    const std::string executed = suite::on_target(suite::kEmptyProgram, plain).front();
    const harness::SuiteError seen(EMFILE, "looked at before the descriptors are taken");
    ASSERT_EQ(seen.step() + seen.program(), "looked at before the descriptors are taken");
    ChildAtTheLimit at = take_all_but_what_the_launchs_pipes_need();
    if (!at.thrown || !is_a_step_of_the_childs(at.thrown) || at.taken.size() < kHeld) {
        at.taken.clear();
        FAIL() << "the child's set-up did not meet the limit with " << at.left
               << " descriptors free";
    }
    // The probe holds these open again, then runs with as many free as the
    // child's set-up meets the limit with.
    at.taken.resize(at.taken.size() - kHeld);
    std::string answer;
    std::exception_ptr thrown;
    try {
        answer = probes::why_no_room_for_a_run(kHeld);
    } catch (...) {
        thrown = std::current_exception();
    }
    at.taken.clear();
    EXPECT_TRUE(thrown) << "the probe took the child's failure for a want of room: " << answer;
    if (thrown) {
        EXPECT_TRUE(is_a_step_of_the_childs(thrown, executed))
            << "with " << at.left << " descriptors free";
    }
    EXPECT_EQ(probes::why_no_room_for_a_run(kHeld), "")
        << "the probe kept an answer from the child's failure, with room now";
}

} // namespace
