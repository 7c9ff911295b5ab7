// SPDX-License-Identifier: MIT
// A launch that breaks a rule of its streams is refused before anything
// starts, naming the rule, instead of failing later as something else (a
// sendmsg that can't send, the suite's own /dev/tty opened).

#include "suite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <fcntl.h>

namespace {

// A descriptor number that is free: no descriptor of the caller's.
int closed_descriptor()
{
    return harness::open_or_throw("/dev/null", O_RDONLY).get();
}

struct RuleCase {
    const char *name;
    std::function<void(harness::Launch &)> breaks; // makes the launch break the rule
    std::string refused;                           // words of the reason it is refused
};

void PrintTo(const RuleCase &c, std::ostream *os)
{
    *os << c.name;
}

class LaunchRules : public suite::TableTest<RuleCase> {};

TEST_P(LaunchRules, AreKeptOrTheLaunchIsRefused)
{
    const RuleCase &c = GetParam();
    harness::Launch launch;
    c.breaks(launch);
    try {
        (void)suite::run_on_target(suite::kEmptyProgram, launch);
        ADD_FAILURE() << "the launch was not refused, and ran";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos)
            << "refused for another reason: " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachRule, LaunchRules, testing::ValuesIn(suite::rows<RuleCase>([] {
        return std::vector<RuleCase>{
            RuleCase{.name = "dev_tty_on_standard_input",
                     .breaks = [](harness::Launch &l) { l.in = harness::kDevTty; },
                     .refused = "standard input, -4, is kDevTty, which is for standard output "
                                "alone"},
            RuleCase{.name = "dev_tty_on_standard_error",
                     .breaks = [](harness::Launch &l) { l.err = harness::kDevTty; },
                     .refused = "standard error, -4, is kDevTty, which is for standard output "
                                "alone"},
            RuleCase{.name = "dev_tty_without_a_controlling_terminal",
                     .breaks = [](harness::Launch &l) { l.out = harness::kDevTty; },
                     .refused = "is kDevTty without a controlling_terminal"},
            RuleCase{.name = "capture_on_standard_input",
                     .breaks = [](harness::Launch &l) { l.in = harness::kCapture; },
                     .refused = "standard input, -2, is kCapture, which is for standard output "
                                "and error alone"},
            RuleCase{.name = "no_plan",
                     .breaks = [](harness::Launch &l) { l.out = -5; },
                     .refused = "standard output, -5, is no source and no descriptor"},
            RuleCase{.name = "a_descriptor_that_is_not_open",
                     .breaks = [](harness::Launch &l) { l.err = closed_descriptor(); },
                     .refused = "is no descriptor of the caller's that is open"}};
    })),
    suite::case_name<RuleCase>);

} // namespace
