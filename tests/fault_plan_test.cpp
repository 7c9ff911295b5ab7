// SPDX-License-Identifier: MIT
// What injected_fault_test.cpp's rows stand on: how a row's faults become
// strace's options, or are refused, and whether a run's log shows each
// fault met as planned.

#include "fault_plan.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fault_plan::Call;
using fault_plan::Fault;
using fault_plan::FaultPlan;
using fault_plan::kUntouched;
using fault_plan::Output;

// --- How a row's faults become strace's options -----------------------------

// A row must run as written or be refused, never run as something else.
struct TranslationCase {
    const char *name;
    // Order matters among faults on one call: two untouched uses put the next fault on use 3.
    // Faults on different calls count apart.
    std::vector<Fault> faults;
    // Read-only rows expect no -P option, since their faults fall on standard error and not on the
    // output file.
    Output output = Output::Writable;
    // Compared whole, so the order of the options counts too. Each row sets either this or
    // refused.
    std::string options{}; // strace's options, one string, the file being OUT
    // Looked for inside the exception's text, so part of the reason is enough. Left empty, it says
    // that the row must translate.
    std::string refused{}; // else: words of the reason it is refused
};

// Googletest finds this overload through the argument's namespace and prints a row by its name;
// without it, a failure would show the struct's raw bytes.
void PrintTo(const TranslationCase &c, std::ostream *os)
{
    *os << c.name;
}

class FaultTranslation : public suite::TableTest<TranslationCase> {
  public:
    // The test opens no descriptor and starts no program: it compares strings, and OUT is a path
    // that need not exist.
    FaultTranslation() : TableTest(0, suite::Starts::Nothing) {}
};

TEST_P(FaultTranslation, RunsAsWrittenOrIsRefused)
{
    const TranslationCase &c = GetParam();
    std::string options;
    try {
        // The loop's reference binds to a member of the returned plan, which keeps the whole
        // temporary alive until the loop ends. An exception of a type other than
        // std::invalid_argument is no refusal: it leaves the test body and fails the row.
        for (const std::string &word : fault_plan::plan_faults(c.faults, c.output, "OUT").options) {
            // Joined by single spaces, with none in front, so the comparison can't tell whether an
            // option and its value are one element or two.
            options += (options.empty() ? "" : " ") + word;
        }
    } catch (const std::invalid_argument &e) {
        // An empty refused needs this check of its own: find("") succeeds at position 0, so the
        // check of the reason below would pass a row that should have translated.
        EXPECT_NE(c.refused, "") << "refused, though it can be run: " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos)
            << "refused for another reason: " << e.what();
        return;
    }
    // Reached when nothing was thrown, so a row that expects a refusal fails here and shows what
    // it became instead.
    EXPECT_EQ(c.refused, "") << "not refused, but translated into: " << options;
    EXPECT_EQ(options, c.options);
}

INSTANTIATE_TEST_SUITE_P(
    EachRow, FaultTranslation, testing::ValuesIn(suite::rows<TranslationCase>([] {
        // Uses are numbered from 1 for each call. Two untouched uses and then EIO give when=3;
        // EINTR twice and then once more merge into when=1..3. The options need not follow the
        // faults' order: a row of write, wait and close expects wait, close, write. A question
        // mark lets strace pass over a system call that the architecture lacks. The message's
        // fault starts at when=2, because the refused line is the program's first write. One
        // injection carries one effect on one unbroken run of uses, so a second result, a gap or a
        // stop on part of the run is refused.
        return std::vector<TranslationCase>{
            TranslationCase{.name = "first_use",
                            .faults = {{.on = Call::LineWrite, .result = "error=EINTR"}},
                            .options = "-e inject=write:error=EINTR:when=1 -P OUT"},
            TranslationCase{.name = "after_the_systems_own_uses",
                            .faults = {{.on = Call::LineWrite, .result = kUntouched, .times = 2},
                                       {.on = Call::LineWrite, .result = "error=EIO"}},
                            .options = "-e inject=write:error=EIO:when=3 -P OUT"},
            TranslationCase{.name = "one_result_on_uses_that_follow_one_another",
                            .faults = {{.on = Call::LineWrite, .result = "error=EINTR", .times = 2},
                                       {.on = Call::LineWrite, .result = "error=EINTR"}},
                            .options = "-e inject=write:error=EINTR:when=1..3 -P OUT"},
            TranslationCase{.name = "each_call_counts_its_own_uses",
                            .faults = {{.on = Call::LineWrite, .result = "error=EAGAIN"},
                                       {.on = Call::Wait, .result = "error=EINTR", .times = 2},
                                       {.on = Call::Close, .result = "error=EIO"}},
                            .options = "-e inject=?select,?pselect6,?_newselect,?pselect6_time64:"
                                       "error=EINTR:when=1..2 -e inject=close:error=EIO:when=1 -e "
                                       "inject=write:error=EAGAIN:when=1 -P OUT"},
            TranslationCase{.name = "message_from_the_programs_second_write",
                            .faults = {{.on = Call::MessageWrite, .result = "retval=10"}},
                            .output = Output::ReadOnly,
                            .options = "-e inject=write:retval=10:when=2"},
            TranslationCase{
                .name = "a_stop_with_the_result",
                .faults = {{.on = Call::LineWrite, .result = kUntouched},
                           {.on = Call::LineWrite, .result = "error=EINTR", .then_size_limit = 26}},
                .options = "-e inject=write:error=EINTR:signal=SIGSTOP:when=2 -P OUT"},
            TranslationCase{
                .name = "a_stop_alone",
                .faults = {{.on = Call::LineWrite, .result = kUntouched, .then_size_limit = 20}},
                .options = "-e inject=write:signal=SIGSTOP:when=1 -P OUT"},
            TranslationCase{.name = "two_results_on_one_call",
                            .faults = {{.on = Call::LineWrite, .result = "retval=10"},
                                       {.on = Call::LineWrite, .result = "error=EIO"}},
                            .refused = "can't give retval=10 on use 1 and error=EIO on use 2"},
            TranslationCase{.name = "one_result_with_a_gap",
                            .faults = {{.on = Call::LineWrite, .result = "error=EINTR"},
                                       {.on = Call::LineWrite, .result = kUntouched},
                                       {.on = Call::LineWrite, .result = "error=EINTR"}},
                            .refused = "on use 1 and again on use 3"},
            TranslationCase{
                .name = "one_result_with_and_without_a_stop",
                .faults = {{.on = Call::LineWrite, .result = "error=EINTR", .then_size_limit = 26},
                           {.on = Call::LineWrite, .result = "error=EINTR"}},
                .refused = "can't give error=EINTR and a stop to set the size limit to "
                           "26 on use 1 and error=EINTR on use 2"},
            TranslationCase{.name = "no_use",
                            .faults = {{.on = Call::Close, .result = "error=EIO", .times = 0}},
                            .refused = "at least one use"},
            TranslationCase{.name = "line_and_message",
                            .faults = {{.on = Call::LineWrite, .result = "error=EINTR"},
                                       {.on = Call::MessageWrite, .result = "error=EINTR"}},
                            .output = Output::ReadOnly,
                            .refused = "all on standard output, or all on the message's"},
            TranslationCase{.name = "message_after_a_line_that_lands",
                            .faults = {{.on = Call::MessageWrite, .result = "error=EINTR"}},
                            .refused = "read-only output refuses the line"}};
    })),
    suite::case_name<TranslationCase>);

// --- Whether a run met the faults that its row plans --------------------------

// Logs as strace -f writes them, for a plan made of the faults.
struct MetCase {
    const char *name;
    // Must be faults that plan_faults accepts for a writable output, or the row ends in its
    // exception before the log is read.
    std::vector<Fault> faults;
    // Order matters: a stop is put down to the call logged before it.
    std::string log;
    std::string problem{}; // words of what is reported, or "" where all was met
};

void PrintTo(const MetCase &c, std::ostream *os)
{
    *os << c.name;
}

class FaultsMet : public suite::TableTest<MetCase> {
  public:
    // Neither strace nor the program runs, so the rows need nothing of the machine.
    FaultsMet() : TableTest(0, suite::Starts::Nothing) {}
};

TEST_P(FaultsMet, AreCountedFromTheLog)
{
    const MetCase &c = GetParam();
    // The log's calls are matched by name and result, so OUT appears in the plan and in none of
    // the logs. A fault on the message's write can't be tested here, since a writable output
    // refuses it.
    const std::string problems =
        fault_plan::unmet(fault_plan::plan_faults(c.faults, Output::Writable, "OUT"), c.log);
    // Where all was met, the whole report must be empty, so an extra complaint fails the row too.
    // Otherwise one expected phrase is enough, whatever else is reported.
    if (c.problem.empty()) {
        EXPECT_EQ(problems, "") << "in the log:\n" << c.log;
    } else {
        EXPECT_NE(problems.find(c.problem), std::string::npos)
            << "expected a report of " << c.problem << ", got: " << problems << "in the log:\n"
            << c.log;
    }
}

// The line's 26 bytes, taken whole, without the mark of an injection.
const std::string kWrote = "7  write(1, \"GoodRecord Size: 48 bytes\\n\", 26) = 26\n";
// A short write that the system itself made: 10 of 26 bytes, which leaves the 16 that the
// interrupted write below offers again.
const std::string kWroteTen = "7  write(1, \"GoodRecord Size: 48 bytes\\n\", 26) = 10\n";
// strace's closing (INJECTED) tells this result from an EINTR that the system gave, and is what
// marks a fault as met.
const std::string kInterrupted = "7  write(1, \" Size: 48 bytes\\n\", 16) = -1 EINTR (Interrupted "
                                 "system call) (INJECTED)\n";
// One stop takes three lines: the signal's arrival, the stop itself and the SIGCONT that ends it.
// Together they must count as 1 stop.
const std::string kStopped = "7  --- SIGSTOP {si_signo=SIGSTOP, si_code=SI_KERNEL} ---\n"
                             "7  --- stopped by SIGSTOP ---\n"
                             "7  --- SIGCONT {si_signo=SIGCONT, si_code=SI_USER} ---\n";
const std::string kClosed = "7  close(1)                          = 0\n";

INSTANTIATE_TEST_SUITE_P(
    EachLog, FaultsMet, testing::ValuesIn(suite::rows<MetCase>([] {
        // In the first row, use 1 writes 10 bytes untouched and use 2 is the injected EINTR, so
        // when=2 is met once. A close planned for uses 1..2 but logged once is reported as 1 time,
        // not 2. Injections and stops are judged apart: a log can show the EINTR and still lack
        // its stop, or hold a stop after an EINTR planned without one. The second thread's stopped
        // line follows no call of that thread and must not count as another stop. With no faults
        // at all, an injected result is still reported.
        return std::vector<MetCase>{
            MetCase{.name = "met",
                    .faults = {{.on = Call::LineWrite, .result = kUntouched},
                               {.on = Call::LineWrite, .result = "error=EINTR"}},
                    .log = kWroteTen + kInterrupted + kWrote + kClosed},
            MetCase{.name = "a_wait_that_never_came",
                    .faults = {{.on = Call::Wait, .result = "error=EINTR"}},
                    .log = kWrote + kClosed,
                    .problem = "the fault error=EINTR on use 1 of the wait "
                               "(?select,?pselect6,?_newselect,?pselect6_time64) was met 0 times, "
                               "not 1 time"},
            MetCase{.name = "met_once_of_twice",
                    .faults = {{.on = Call::Close, .result = "error=EIO", .times = 2}},
                    .log = kWrote + "7  close(1) = -1 EIO (Input/output error) (INJECTED)\n",
                    .problem =
                        "the fault error=EIO on use 1..2 of the close (close) was met 1 time, "
                        "not 2 times"},
            MetCase{
                .name = "stopped_as_planned",
                .faults = {{.on = Call::LineWrite, .result = kUntouched},
                           {.on = Call::LineWrite, .result = "error=EINTR", .then_size_limit = 26}},
                .log = kWroteTen + kInterrupted + kStopped + kWrote + kClosed},
            // qemu-user runs a thread of its own, which the stop stops too.
            MetCase{
                .name = "stopped_with_a_thread_that_made_no_call",
                .faults = {{.on = Call::LineWrite, .result = kUntouched},
                           {.on = Call::LineWrite, .result = "error=EINTR", .then_size_limit = 26}},
                .log = kWroteTen + kInterrupted + kStopped + "8  --- stopped by SIGSTOP ---\n" +
                       kWrote + kClosed},
            MetCase{
                .name = "a_stop_that_never_came",
                .faults = {{.on = Call::LineWrite, .result = kUntouched},
                           {.on = Call::LineWrite, .result = "error=EINTR", .then_size_limit = 26}},
                .log = kWroteTen + kInterrupted + kWrote + kClosed,
                .problem = "the stop after use 2 of the line's write, to set the size limit to 26, "
                           "came 0 times, not 1 time"},
            MetCase{.name = "a_stop_that_no_fault_plans",
                    .faults = {{.on = Call::LineWrite, .result = "error=EINTR"}},
                    .log = kInterrupted + kStopped + kWrote + kClosed,
                    .problem = "a stop that no fault plans, after write"},
            MetCase{.name = "an_injection_that_no_fault_plans",
                    .faults = {},
                    .log = kInterrupted + kWrote + kClosed,
                    .problem =
                        "strace injected a result into 1 use of write, which no fault plans"}};
    })),
    suite::case_name<MetCase>);

} // namespace
