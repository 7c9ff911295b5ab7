// SPDX-License-Identifier: MIT
// A program that outlives its launch's deadline is killed with its whole
// group, and its run says so: how long the deadline was, and what the
// program wrote before it. One that had ended by the time the suite looked,
// even once the deadline had passed, is no time-out.

#include "io.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/wait.h>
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

    const harness::EndSeen seen =
        harness::read_for_its_end(held.read.get(), std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(seen.end()) << "reading the standard error of the program's group, for 10 s "
                               "after the deadline, found "
                            << seen.said() << ":\n"
                            << r.report();
}

// The deadline bounds the suite's wait. A suite that was not waiting when it
// passed, stopped by a Ctrl-Z, say, looks once more before it calls a
// time-out: a program that had ended by then is not killed, and its run
// says how it ended. Here the test waits for the end, then past the
// deadline, before the run is waited for.
TEST_F(Deadline, IsNoTimeOutForAProgramThatHadEndedWhenTheSuiteLooked)
{
    harness::Launch launch;
    launch.deadline = 1000ms;
    harness::Child child(suite::on_target(suite::kEmptyProgram, launch), launch);
    // The run's deadline counts from before its fork.
    const auto past_the_deadline = std::chrono::steady_clock::now() + launch.deadline;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) == -1) {
        ASSERT_EQ(errno, EINTR) << "waitid for the empty program's end: " << std::strerror(errno);
    }
    std::this_thread::sleep_until(past_the_deadline);

    const harness::Result r = child.wait();
    EXPECT_FALSE(r.timed_out) << "the empty program had ended before the wait:\n" << r.report();
    EXPECT_ENDS_AS(r, outcome::exits_with(0));
}

} // namespace
