// SPDX-License-Identifier: MIT
// A process that a program leaves behind in its group, holding none of the
// captured streams, is killed with the group once the program has ended and
// before it is reaped: it doesn't outlive the test.

#include "io.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class LeftBehind : public suite::Test {
  public:
    LeftBehind() : suite::Test(harness::Pipe::kDescriptors) {}
};

TEST_F(LeftBehind, IsKilledWithTheGroupOnceTheProgramHasEnded)
{
    // The child that the program leaves holds the writing end as its
    // standard error, which the run doesn't capture: the reading end sees
    // its end once the child has gone.
    harness::Pipe held;
    harness::Launch launch;
    launch.err = held.write.get();
    harness::Child child(suite::on_target(suite::kLeavesAChild, launch), launch);
    const pid_t group = child.pid();
    const harness::Result r = child.wait();
    held.write.reset();
    EXPECT_TRUE(r.exited && r.status == 0 && harness::lines_of(r.out).size() == 1)
        << "the program should have said its child's pid, and exited with status 0:\n"
        << r.report();

    const harness::EndSeen seen =
        harness::read_for_its_end(held.read.get(), std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(seen.end()) << "reading the standard error of the child that the program left, "
                               "for 10 s after the run had returned, found "
                            << seen.said() << ":\n"
                            << r.report();
    if (seen.what == harness::EndSeen::What::Open) {
        // A process of the group holds the pipe still, so the group's id is
        // still the group's.
        (void)kill(-group, SIGKILL);
    }
}

} // namespace
