// SPDX-License-Identifier: MIT
// Faults that can't be arranged from outside, injected with strace into the
// program's own calls: each is retried, waited out or reported as the rules
// for that call say. A fault can also stop the program, so that the room in
// its output changes before it goes on; a stop whose handler fails keeps
// the run and its log. Outputs that fail of themselves (closed, full, a pipe
// without a reader, a size limit) are in output_failure_test.cpp. How the
// faults become strace's options, and what a run must show of them, is in
// fault_plan.cpp, and its tests in fault_plan_test.cpp.

#include "fault_plan.hpp"
#include "suite.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using fault_plan::Call;
using fault_plan::Fault;
using fault_plan::FaultPlan;
using fault_plan::kUntouched;
using fault_plan::Output;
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
    InjectedFault() : TableTest(fault_plan::kOutputDescriptors + trace::kRunDescriptors) {}
};

// The outcome that the row expects of this build.
outcome::Outcome expected_outcome(const InjectionCase &c)
{
    return c.if_close_hides_eintr && fault_plan::close_hides_eintr() ? *c.if_close_hides_eintr
                                                                     : c.expected;
}

// The row's plan; or nothing, once the test has failed saying why the row
// can't be run as written.
std::optional<FaultPlan> plan_of(const InjectionCase &c, const std::string &path)
{
    try {
        return fault_plan::plan_faults(c.faults, c.output, path);
    } catch (const std::invalid_argument &e) {
        ADD_FAILURE() << "the row " << c.name << " can't be run as written: " << e.what();
        return std::nullopt;
    }
}

// Whether strace took the row's options, and each stop changed the room as
// the row plans; where not, nothing else of the run is compared.
testing::AssertionResult ran_as_written(const trace::Traced &traced)
{
    if (const std::string said = fault_plan::strace_said(traced.run.err); !said.empty()) {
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
    const std::string path = fault_plan::output_path(dir);
    // A row that strace can't run as written fails, even where strace is missing.
    const std::optional<FaultPlan> planned = plan_of(c, path);
    if (!planned) {
        return;
    }
    const FaultPlan &plan = *planned;
    SKIP_IF(probes::why_missing(plan.needs()));

    const trace::Traced traced =
        fault_plan::run_with_faults(suite::kProgram, plan, path, c.output, c.size_limit);

    ASSERT_TRUE(ran_as_written(traced));
    EXPECT_EQ(fault_plan::unmet(plan, traced.log), "")
        << "the faults that the row plans were not met as planned; the run:\n"
        << traced.run.report() << "strace saw:\n"
        << traced.log;
    EXPECT_EQ(harness::read_file(path), c.file) << "the output file holds the wrong bytes";
    EXPECT_ENDS_AS(traced.run, expected_outcome(c));
    EXPECT_EQ(fault_plan::calls_on_standard_output(traced.log), c.calls)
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
                          .calls = {"write"}},
            // No one is left to tell, so the message is not tried again.
            InjectionCase{.name = "message_write_fails",
                          .faults = {{.on = Call::MessageWrite, .result = "error=EIO"}},
                          .output = Output::ReadOnly,
                          .expected = outcome::exits_silently_with(1),
                          .file = "",
                          .calls = {"write"}}};
    })),
    suite::case_name<InjectionCase>);

// --- A stop whose handler fails ----------------------------------------------

class InjectedFaultStop : public suite::Test {
  public:
    InjectedFaultStop() : suite::Test(fault_plan::kOutputDescriptors + trace::kRunDescriptors) {}
};

// A handler that can't change the room (prlimit(2) meeting a pid that has
// gone, say) must not cost the run that a row is judged by: the error is
// kept with the stop it met, the program is sent on all the same, and the
// run ends with its log whole.
TEST_F(InjectedFaultStop, WhoseHandlerFailsKeepsTheRunAndTheLog)
{
    const harness::TempDir dir;
    const std::string path = fault_plan::output_path(dir);
    const FaultPlan plan = fault_plan::plan_faults(
        {{.on = Call::LineWrite, .result = kUntouched, .then_size_limit = suite::kLine.size()}},
        Output::Writable, path);
    SKIP_IF(probes::why_missing(plan.needs()));
    std::vector<std::string> options = trace::output_call_options();
    options.insert(options.end(), plan.options.begin(), plan.options.end());
    const harness::Fd out = harness::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC);
    harness::Launch launch;
    launch.out = out.get();

    const trace::Traced traced =
        trace::run_traced(suite::kProgram, options, launch, {}, [](const trace::Stop &) {
            throw std::runtime_error("the room can't be changed");
        });

    EXPECT_NE(traced.stop_error.find("after write, the stop handler threw: the room can't be "
                                     "changed"),
              std::string::npos)
        << "the handler's error was not kept with its stop: " << harness::quoted(traced.stop_error);
    EXPECT_ENDS_AS(traced.run, suite::succeeds());
    EXPECT_EQ(fault_plan::unmet(plan, traced.log), "") << "strace saw:\n" << traced.log;
    EXPECT_EQ(harness::read_file(path), suite::kLine);
}

} // namespace
