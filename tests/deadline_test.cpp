// SPDX-License-Identifier: MIT
// A program that outlives its launch's deadline is killed with its whole
// group, and its run says so: how long the deadline was, and what the
// program wrote before it.

#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class Deadline : public suite::Test {
  public:
    Deadline() : suite::Test(harness::Pipe::kDescriptors) {}
};

TEST_F(Deadline, KillsTheProgramsWholeGroupAndSaysSo)
{
    // Both of the program's processes must have started well before it.
    SKIP_IF(probes::why_missing(probes::Feature::CheapStart));
    // Each process of the group holds the writing end as its standard
    // error: the reading end sees its end once they have all gone.
    harness::Pipe held;
    harness::Launch launch;
    launch.err = held.write.get();
    launch.deadline = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    const harness::Result r = suite::run_on_target(suite::kNeverEnds, launch);
    const auto took = std::chrono::steady_clock::now() - start;
    held.write.reset();

    EXPECT_TRUE(r.timed_out) << r.report();
    EXPECT_EQ(r.describe(), "did not finish within its deadline of 1500 ms, and its group was "
                            "killed");
    // The run names the launch's deadline whichever was applied, so its
    // length shows which was: the configured one is twenty times as long.
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
    const auto configured = std::chrono::seconds(config::kDeadlineSeconds);
    EXPECT_TRUE(took >= launch.deadline && took < configured / 2)
        << "the run took " << ms(took).count() << " ms: its deadline of " << launch.deadline.count()
        << " ms ends it no sooner, and long before the " << ms(configured).count()
        << " ms that a run gets by default\n"
        << r.report();
    std::vector<std::string> said = harness::lines_of(r.out);
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, (std::vector<std::string>{"child", "parent"}))
        << "both processes should have started before the deadline:\n"
        << r.report();

    pollfd pfd{held.read.get(), POLLIN, 0};
    const int ready = harness::poll_until(&pfd, 1, std::chrono::steady_clock::now() + 10s);
    char byte = 0;
    EXPECT_TRUE(ready == 1 && ::read(held.read.get(), &byte, 1) == 0)
        << "a process of the program's group still held its standard error 10 s after the "
           "deadline:\n"
        << r.report();
}

} // namespace
