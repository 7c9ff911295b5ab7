// SPDX-License-Identifier: MIT
// A launch that fails says whose failure it is: a step of the suite's own,
// which fails the test, or the machine's refusal to start the program,
// which a probe may take for a feature that the machine lacks. The room
// probe reckons a run's need before it starts, the child's set-up included.

#include "failures.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

class LaunchFailure : public suite::Test {};

// All descriptors taken but left, for as long as it lives: the soft limit
// goes down to the lowest that leaves only that many numbers free below it.
// The descriptors open below it take the rest, so the test opens none,
// however high the limit that it was given. The limit is put back when it
// goes.
class AllTakenBut {
  public:
    explicit AllTakenBut(int left) : soft_(lowest_limit_leaving(left)), limit_(soft_) {}

    // The soft limit that it set.
    int soft() const { return soft_; }

  private:
    // One above the left-th number that is free, asked of fcntl(2) from 0
    // up, below the soft limit that the test was given.
    static int lowest_limit_leaving(int left)
    {
        const int given = harness::most_descriptors();
        int free = 0;
        for (int fd = 0; fd < given; ++fd) {
            free += fcntl(fd, F_GETFD) == -1 ? 1 : 0;
            if (free == left) {
                return fd + 1;
            }
        }
        throw std::runtime_error("the test needs " + std::to_string(left) +
                                 " descriptors free, and the soft limit of " +
                                 std::to_string(given) + " leaves " + std::to_string(free));
    }

    int soft_;
    harness::SoftDescriptorLimit limit_;
};

// Whether what says the soft limit is soft: what a failure or a skip says
// of the limit that it met.
testing::AssertionResult names_the_limit(const std::string &what, int soft)
{
    const std::string named = "RLIMIT_NOFILE is " + std::to_string(soft) + ", with a hard limit";
    if (what.find(named) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "it does not say \"" << named << "\": " << what;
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

// The path that a plain launch of the empty program executes: the empty
// program, or the emulator that runs it on the target.
std::string executed()
{
    harness::Launch plain;
    return suite::on_target(suite::kEmptyProgram, plain).front();
}

// What a plain launch of the empty program on the target threw, or
// nothing where it ran to status 0; a run that ended otherwise is thrown
// as a runtime_error that says how.
std::exception_ptr launch_failure()
{
    try {
        const harness::Result r = suite::run_on_target(suite::kEmptyProgram, {});
        if (!r.exited || r.status != 0) {
            throw std::runtime_error("the empty program " + r.describe() + "\n" + r.report());
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Whether thrown is the failure of one of the launch's own pipes at the
// soft limit soft, naming the step, the path executed and the limit.
testing::AssertionResult is_a_pipe_of_the_launchs(const std::exception_ptr &thrown, int soft)
{
    if (!thrown) {
        return testing::AssertionFailure() << "the empty program ran";
    }
    try {
        std::rethrow_exception(thrown);
    } catch (const harness::SuiteError &e) {
        if (e.code() != std::errc::too_many_files_open || e.step() != "pipe" ||
            e.program() != executed()) {
            return testing::AssertionFailure()
                   << "a SuiteError, but not a pipe of the launch's at the descriptor limit "
                      "for "
                   << executed() << ": " << e.what();
        }
        return names_the_limit(e.what(), soft);
    } catch (...) {
        return testing::AssertionFailure() << harness::what_was_thrown(std::current_exception());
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
    std::optional<AllTakenBut> taken(std::in_place, 2);
    const int soft = taken->soft();
    const std::exception_ptr thrown = launch_failure();
    taken.reset();
    EXPECT_TRUE(is_a_pipe_of_the_launchs(thrown, soft)) << "with two descriptors free";
}

// Whether thrown is a step of the child's set-up that met the soft limit
// soft, thrown as the suite's own, naming the path executed, and naming the
// limit with its values.
testing::AssertionResult is_a_step_of_the_childs(const std::exception_ptr &thrown, int soft)
{
    if (!thrown) {
        return testing::AssertionFailure() << "the empty program ran";
    }
    const std::string in_the_child = ", in the child before it executes";
    try {
        std::rethrow_exception(thrown);
    } catch (const harness::SuiteError &e) {
        const std::string &step = e.step();
        if (e.code() == std::errc::too_many_files_open && step.size() > in_the_child.size() &&
            step.compare(step.size() - in_the_child.size(), std::string::npos, in_the_child) == 0 &&
            e.program() == executed()) {
            return names_the_limit(e.what(), soft) << " (" << e.what() << ")";
        }
        return testing::AssertionFailure()
               << "a SuiteError, but not the child's step at the descriptor limit for "
               << executed() << ": " << e.what();
    } catch (const harness::StartError &e) {
        return testing::AssertionFailure() << "taken for the machine's refusal: " << e.what();
    } catch (...) {
        return testing::AssertionFailure() << harness::what_was_thrown(std::current_exception());
    }
}

// With one descriptor fewer free than a run needs, the launch's pipes fit,
// and the child's set-up is what meets the limit: its last copy of a
// standard stream's source, for a plain launch.
TEST_F(LaunchFailure, OfTheChildsSetUpIsASuiteErrorNamingTheStepAndTheProgram)
{
    const harness::SuiteError seen(EMFILE, "looked at before the descriptors are taken");
    ASSERT_EQ(seen.step() + seen.program(), "looked at before the descriptors are taken");
    std::optional<AllTakenBut> taken(std::in_place, harness::Child::kStartDescriptors - 1);
    const int soft = taken->soft();
    const std::exception_ptr thrown = launch_failure();
    taken.reset();
    EXPECT_TRUE(is_a_step_of_the_childs(thrown, soft))
        << "with " << harness::Child::kStartDescriptors - 1 << " descriptors free";
}

// An edge of the room that a run needs: descriptors free, as many as the
// run and the test need, or one fewer.
struct Edge {
    int held;  // descriptors that the test holds, and tells the probe of
    bool room; // whether as many as they need are free
};

// What the probe answered at an edge, and what a launch there threw.
struct AtTheEdge {
    int free;
    int soft;
    std::string answer;
    std::exception_ptr thrown;
};

// The probe's answer at edge, and a launch's failure there. The probe is
// asked before the test holds its own, as SetUp asks it.
AtTheEdge at(const Edge &edge)
{
    const int free = edge.held + harness::Child::kStartDescriptors - (edge.room ? 0 : 1);
    const AllTakenBut taken(free);
    AtTheEdge seen{free, taken.soft(), probes::why_no_room_for_a_run(edge.held), nullptr};
    std::vector<harness::Fd> held;
    held.reserve(static_cast<std::size_t>(edge.held));
    for (int i = 0; i < edge.held; ++i) {
        held.push_back(harness::open_or_throw("/dev/null", O_RDONLY));
    }
    seen.thrown = launch_failure();
    return seen;
}

// Whether the probe and the launch did what edge says: room, and a run; or
// no room, naming the limit and the test's own, and the child's set-up
// failing.
testing::AssertionResult as_the_edge_says(const Edge &edge, const AtTheEdge &seen)
{
    const std::string where = " with " + std::to_string(seen.free) + " descriptors free and " +
                              std::to_string(edge.held) + " of them held by the test";
    if (edge.room) {
        if (!seen.answer.empty()) {
            return testing::AssertionFailure()
                   << "the probe found no room" << where << ": " << seen.answer;
        }
        if (seen.thrown) {
            return testing::AssertionFailure()
                   << "a run failed" << where << ": " << harness::what_was_thrown(seen.thrown);
        }
        return testing::AssertionSuccess();
    }
    if (seen.answer.empty()) {
        return testing::AssertionFailure() << "the probe found room" << where;
    }
    if (seen.answer.find(std::to_string(edge.held) + " of its own") == std::string::npos) {
        return testing::AssertionFailure() << "the probe's answer does not count the test's "
                                           << edge.held << " descriptors: " << seen.answer;
    }
    if (testing::AssertionResult named = names_the_limit(seen.answer, seen.soft); !named) {
        return named << where;
    }
    return is_a_step_of_the_childs(seen.thrown, seen.soft) << where;
}

// The room probe reckons the child's set-up before the launch, with no run
// of its own: where that set-up would meet the limit, the probe answers no
// room, naming RLIMIT_NOFILE and its values, and a launch there does fail in
// the child; with one more free, it answers room, and a launch runs. It keeps
// no answer from one call to the next, so each edge is asked twice, in turn.
// The test's own descriptors count too: kHeld, opened once the probe has
// answered, as a test opens its own once SetUp has asked.
TEST_F(LaunchFailure, OfTheChildsSetUpGoesThroughTheRoomProbeAndLeavesNoAnswer)
{
    constexpr int kHeld = 3;
    SKIP_IF(probes::why_no_room_for_a_run(kHeld));
    const harness::SuiteError seen(EMFILE, "looked at before the descriptors are taken");
    ASSERT_EQ(seen.step() + seen.program(), "looked at before the descriptors are taken");
    const Edge edges[] = {{0, false},     {0, true},     {0, false},    {0, true},
                          {kHeld, false}, {kHeld, true}, {kHeld, false}};
    for (const Edge &edge : edges) {
        EXPECT_TRUE(as_the_edge_says(edge, at(edge)));
    }
}

} // namespace
