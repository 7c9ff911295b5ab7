// SPDX-License-Identifier: MIT
// Faults that can't be arranged from outside, injected with strace into the
// program's own calls: each is retried, waited out or reported as the rules
// for that call say. A fault can also stop the program, so that the room in
// its output changes before it goes on. Outputs that fail of themselves
// (closed, full, a pipe without a reader, a size limit) are in
// output_failure_test.cpp. How the faults become strace's options, and what
// a run must show of them, is in fault_plan.cpp; its tables close this file.

#include "fault_plan.hpp"
#include "suite.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using faults::Call;
using faults::Fault;
using faults::FaultPlan;
using faults::kUntouched;
using faults::Output;
using suite::fails_with;
using suite::succeeds;

struct InjectionCase {
    const char *name;
    std::vector<Fault> faults{};
    Output output = Output::Writable;
    // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so that the limit cuts
    // a write short instead of killing the program.
    std::optional<unsigned long> size_limit{};
    outcome::Outcome expected = succeeds();
    // The outcome instead where the C library's close() reports success for
    // a close that EINTR interrupts, as the control program shows.
    std::optional<outcome::Outcome> if_close_hides_eintr{};
    std::string file = suite::kLine;  // what the output file holds afterwards
    std::vector<std::string> calls{}; // the names of the program's calls on standard output
};

void PrintTo(const InjectionCase &c, std::ostream *os)
{
    *os << c.name;
}

class InjectedFault : public suite::TableTest<InjectionCase> {
  public:
    InjectedFault() : TableTest(faults::kOutputDescriptors + trace::kRunDescriptors) {}
};

// The outcome that the row expects of this build.
outcome::Outcome expected_outcome(const InjectionCase &c)
{
    return c.if_close_hides_eintr && faults::close_hides_eintr() ? *c.if_close_hides_eintr
                                                                 : c.expected;
}

// The row's plan; or nothing, once the test has failed saying why the row
// can't be run as written.
std::optional<FaultPlan> plan_of(const InjectionCase &c, const std::string &path)
{
    try {
        return faults::plan_faults(c.faults, c.output, path);
    } catch (const std::invalid_argument &e) {
        ADD_FAILURE() << "the row " << c.name << " can't be run as written: " << e.what();
        return std::nullopt;
    }
}

// Whether strace took the row's options, and each stop changed the room as
// the row plans; where not, nothing else of the run is compared.
testing::AssertionResult ran_as_written(const trace::Traced &traced)
{
    if (const std::string said = faults::strace_said(traced.run.err); !said.empty()) {
        return testing::AssertionFailure()
               << "strace refused or questioned the row's options, so nothing else was "
                  "compared:\n"
               << said << traced.run.report();
    }
    if (!traced.stop_error.empty()) {
        return testing::AssertionFailure()
               << traced.stop_error
               << "\nThe room could not be changed as the row plans, so nothing else was "
                  "compared; the run:\n"
               << traced.run.report() << "strace saw:\n"
               << traced.log;
    }
    return testing::AssertionSuccess();
}

TEST_P(InjectedFault, IsHandledAsTheCallsRulesSay)
{
    const InjectionCase &c = GetParam();
    const harness::TempDir dir;
    const std::string path = faults::output_path(dir);
    // A row that strace can't run as written fails, even where strace is missing.
    const std::optional<FaultPlan> planned = plan_of(c, path);
    if (!planned) {
        return;
    }
    const FaultPlan &plan = *planned;
    SKIP_IF(probes::why_missing(plan.needs()));

    const trace::Traced traced =
        faults::run_with_faults(suite::kProgram, plan, path, c.output, c.size_limit);

    ASSERT_TRUE(ran_as_written(traced));
    EXPECT_EQ(faults::unmet(plan, traced.log), "")
        << "the faults that the row plans were not met as planned; the run:\n"
        << traced.run.report() << "strace saw:\n"
        << traced.log;
    EXPECT_EQ(harness::read_file(path), c.file) << "the output file holds the wrong bytes";
    EXPECT_ENDS_AS(traced.run, expected_outcome(c));
    EXPECT_EQ(faults::calls_on_standard_output(traced.log), c.calls)
        << "the calls on standard output differ; strace saw:\n"
        << traced.log;
}

// A fault with times = 2 comes on two calls in a row: a retry must not be
// good for one only. A result that strace injects takes nothing: a write
// that "takes" bytes leaves the file without them, so that the file shows
// where the next write started.
INSTANTIATE_TEST_SUITE_P(
    EachFault, InjectedFault, testing::ValuesIn(suite::rows<InjectionCase>([] {
        return std::vector<InjectionCase>{
            InjectionCase{.name = "none", .calls = {"write", "close"}},
            InjectionCase{.name = "write_interrupted",
                          .faults = {{.on = Call::LineWrite, .result = "error=EINTR"}},
                          .calls = {"write", "write", "close"}},
            InjectionCase{.name = "write_interrupted_twice",
                          .faults = {{.on = Call::LineWrite, .result = "error=EINTR", .times = 2}},
                          .calls = {"write", "write", "write", "close"}},
            InjectionCase{.name = "write_short",
                          .faults = {{.on = Call::LineWrite, .result = "retval=10"}},
                          .file = suite::kLine.substr(10),
                          .calls = {"write", "write", "close"}},
            InjectionCase{.name = "write_short_twice",
                          .faults = {{.on = Call::LineWrite, .result = "retval=10", .times = 2}},
                          .file = suite::kLine.substr(20),
                          .calls = {"write", "write", "write", "close"}},
            InjectionCase{
                .name = "write_short_by_the_last_byte",
                .faults = {{.on = Call::LineWrite,
                            .result = "retval=" + std::to_string(suite::kLine.size() - 1)}},
                .file = suite::kLine.substr(suite::kLine.size() - 1),
                .calls = {"write", "write", "close"}},
            InjectionCase{.name = "write_would_block",
                          .faults = {{.on = Call::LineWrite, .result = "error=EAGAIN"}},
                          .calls = {"write", "select", "write", "close"}},
            InjectionCase{.name = "write_would_block_twice",
                          .faults = {{.on = Call::LineWrite, .result = "error=EAGAIN", .times = 2}},
                          .calls = {"write", "select", "write", "select", "write", "close"}},
            InjectionCase{.name = "write_would_block_and_wait_interrupted",
                          .faults = {{.on = Call::LineWrite, .result = "error=EAGAIN"},
                                     {.on = Call::Wait, .result = "error=EINTR"}},
                          .calls = {"write", "select", "select", "write", "close"}},
            InjectionCase{.name = "write_would_block_and_wait_interrupted_twice",
                          .faults = {{.on = Call::LineWrite, .result = "error=EAGAIN"},
                                     {.on = Call::Wait, .result = "error=EINTR", .times = 2}},
                          .calls = {"write", "select", "select", "select", "write", "close"}},
            InjectionCase{.name = "write_would_block_and_wait_fails",
                          .faults = {{.on = Call::LineWrite, .result = "error=EAGAIN"},
                                     {.on = Call::Wait, .result = "error=ENOMEM"}},
                          .expected = fails_with(ENOMEM),
                          .file = "",
                          .calls = {"write", "select"}},
            InjectionCase{.name = "write_fails",
                          .faults = {{.on = Call::LineWrite, .result = "error=EIO"}},
                          .expected = fails_with(EIO),
                          .file = "",
                          .calls = {"write"}},
            // No progress and no error: reported as a full device.
            InjectionCase{.name = "write_takes_nothing",
                          .faults = {{.on = Call::LineWrite, .result = "retval=0"}},
                          .expected = fails_with(ENOSPC),
                          .file = "",
                          .calls = {"write"}},
            // After progress: the size limit lets the first write take 10 bytes,
            // which stay in the file, and the fault meets the second.
            InjectionCase{.name = "write_short_then_fails",
                          .faults = {{.on = Call::LineWrite, .result = kUntouched},
                                     {.on = Call::LineWrite, .result = "error=EIO"}},
                          .size_limit = 10,
                          .expected = fails_with(EIO),
                          .file = suite::kLine.substr(0, 10),
                          .calls = {"write", "write"}},
            InjectionCase{.name = "write_short_then_takes_nothing",
                          .faults = {{.on = Call::LineWrite, .result = kUntouched},
                                     {.on = Call::LineWrite, .result = "retval=0"}},
                          .size_limit = 10,
                          .expected = fails_with(ENOSPC),
                          .file = suite::kLine.substr(0, 10),
                          .calls = {"write", "write"}},
            // Waited out, the third write meets the limit itself.
            InjectionCase{.name = "write_short_then_would_block",
                          .faults = {{.on = Call::LineWrite, .result = kUntouched},
                                     {.on = Call::LineWrite, .result = "error=EAGAIN"}},
                          .size_limit = 10,
                          .expected = fails_with(EFBIG),
                          .file = suite::kLine.substr(0, 10),
                          .calls = {"write", "write", "select", "write"}},
            // Room that changes while the program runs: the fault on the second
            // write stops the program, which goes on with a new size limit. A
            // limit of exactly the line's length takes the rest only if the
            // program goes on from the byte where the first write stopped.
            InjectionCase{.name = "write_short_interrupted_then_the_rest_lands",
                          .faults = {{.on = Call::LineWrite, .result = kUntouched},
                                     {.on = Call::LineWrite,
                                      .result = "error=EINTR",
                                      .then_size_limit = suite::kLine.size()}},
                          .size_limit = 10,
                          .calls = {"write", "write", "write", "close"}},
            InjectionCase{.name = "write_short_would_block_then_the_rest_lands",
                          .faults = {{.on = Call::LineWrite, .result = kUntouched},
                                     {.on = Call::LineWrite,
                                      .result = "error=EAGAIN",
                                      .then_size_limit = suite::kLine.size()}},
                          .size_limit = 10,
                          .calls = {"write", "write", "select", "write", "close"}},
            // The write after the wait is cut short again, at 20 bytes: the
            // file shows where it started, and the failure of the write after
            // it that its short count was seen.
            InjectionCase{.name = "write_short_would_block_short_again_then_fails",
                          .faults = {{.on = Call::LineWrite, .result = kUntouched},
                                     {.on = Call::LineWrite,
                                      .result = "error=EAGAIN",
                                      .then_size_limit = 20}},
                          .size_limit = 10,
                          .expected = fails_with(EFBIG),
                          .file = suite::kLine.substr(0, 20),
                          .calls = {"write", "write", "select", "write", "write"}},
            // As NFS or a quota reports a write it could not keep.
            InjectionCase{.name = "close_fails",
                          .faults = {{.on = Call::Close, .result = "error=EDQUOT"}},
                          .expected = fails_with(EDQUOT),
                          .calls = {"write", "close"}},
            // Never retried: Linux has released the descriptor even when close
            // returns EINTR, so a second close could close another thread's
            // file. Reported where the C library passes EINTR on, since what
            // became of the line is not known; musl's close() reports success.
            InjectionCase{.name = "close_interrupted",
                          .faults = {{.on = Call::Close, .result = "error=EINTR"}},
                          .expected = fails_with(EINTR),
                          .if_close_hides_eintr = succeeds(),
                          .calls = {"write", "close"}},
            InjectionCase{.name = "message_write_interrupted",
                          .faults = {{.on = Call::MessageWrite, .result = "error=EINTR"}},
                          .output = Output::ReadOnly,
                          .expected = fails_with(EBADF),
                          .file = "",
                          .calls = {"write"}},
            InjectionCase{
                .name = "message_write_interrupted_twice",
                .faults = {{.on = Call::MessageWrite, .result = "error=EINTR", .times = 2}},
                .output = Output::ReadOnly,
                .expected = fails_with(EBADF),
                .file = "",
                .calls = {"write"}},
            InjectionCase{.name = "message_write_short",
                          .faults = {{.on = Call::MessageWrite, .result = "retval=10"}},
                          .output = Output::ReadOnly,
                          .expected = fails_with(EBADF).err_from(10),
                          .file = "",
                          .calls = {"write"}},
            InjectionCase{.name = "message_write_short_twice",
                          .faults = {{.on = Call::MessageWrite, .result = "retval=10", .times = 2}},
                          .output = Output::ReadOnly,
                          .expected = fails_with(EBADF).err_from(20),
                          .file = "",
                          .calls = {"write"}}};
    })),
    suite::case_name<InjectionCase>);

// --- How a row's faults become strace's options -----------------------------

// A row must run as written or be refused, never run as something else.
struct TranslationCase {
    const char *name;
    std::vector<Fault> faults;
    Output output = Output::Writable;
    std::string options{}; // strace's options, one string, the file being OUT
    std::string refused{}; // else: words of the reason it is refused
};

void PrintTo(const TranslationCase &c, std::ostream *os)
{
    *os << c.name;
}

class FaultTranslation : public suite::TableTest<TranslationCase> {};

TEST_P(FaultTranslation, RunsAsWrittenOrIsRefused)
{
    const TranslationCase &c = GetParam();
    std::string options;
    try {
        for (const std::string &word : faults::plan_faults(c.faults, c.output, "OUT").options) {
            options += (options.empty() ? "" : " ") + word;
        }
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(c.refused, "") << "refused, though it can be run: " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos)
            << "refused for another reason: " << e.what();
        return;
    }
    EXPECT_EQ(c.refused, "") << "not refused, but translated into: " << options;
    EXPECT_EQ(options, c.options);
}

INSTANTIATE_TEST_SUITE_P(
    EachRow, FaultTranslation, testing::ValuesIn(suite::rows<TranslationCase>([] {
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
    std::vector<Fault> faults;
    std::string log;
    std::string problem{}; // words of what is reported, or "" where all was met
};

void PrintTo(const MetCase &c, std::ostream *os)
{
    *os << c.name;
}

class FaultsMet : public suite::TableTest<MetCase> {};

TEST_P(FaultsMet, AreCountedFromTheLog)
{
    const MetCase &c = GetParam();
    const std::string problems =
        faults::unmet(faults::plan_faults(c.faults, Output::Writable, "OUT"), c.log);
    if (c.problem.empty()) {
        EXPECT_EQ(problems, "") << "in the log:\n" << c.log;
    } else {
        EXPECT_NE(problems.find(c.problem), std::string::npos)
            << "expected a report of " << c.problem << ", got: " << problems << "in the log:\n"
            << c.log;
    }
}

const std::string kWrote = "7  write(1, \"GoodRecord Size: 48 bytes\\n\", 26) = 26\n";
const std::string kWroteTen = "7  write(1, \"GoodRecord Size: 48 bytes\\n\", 26) = 10\n";
const std::string kInterrupted = "7  write(1, \" Size: 48 bytes\\n\", 16) = -1 EINTR (Interrupted "
                                 "system call) (INJECTED)\n";
const std::string kStopped = "7  --- SIGSTOP {si_signo=SIGSTOP, si_code=SI_KERNEL} ---\n"
                             "7  --- stopped by SIGSTOP ---\n"
                             "7  --- SIGCONT {si_signo=SIGCONT, si_code=SI_USER} ---\n";
const std::string kClosed = "7  close(1)                          = 0\n";

INSTANTIATE_TEST_SUITE_P(
    EachLog, FaultsMet, testing::ValuesIn(suite::rows<MetCase>([] {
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
