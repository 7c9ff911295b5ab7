// SPDX-License-Identifier: MIT
// Faults that can't be arranged from outside, injected with strace into the
// program's own calls: each is retried, waited out or reported as the rules
// for that call say.

#include "probes.hpp"
#include "suite.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using probes::Feature;
using suite::fails_with;
using suite::succeeds;

// The program's calls, by what each is for.
enum class Call {
    LineWrite,    // a write of the line to standard output
    Wait,         // the wait for room on a full standard output
    Close,        // the close of standard output
    MessageWrite, // a write of the message to standard error, once the line has failed
};

// strace makes a call fail, or report a result it did not have.
struct Fault {
    Call on;
    std::string result; // strace's words: "error=EINTR", "retval=10"
    int times = 1;      // on this many of those calls in a row, from the first
};

// Where standard output goes: a file that takes the line, or one open for
// reading only, which refuses it at once, so that the faults meet the
// message's own write.
enum class Output { Writable, ReadOnly };

constexpr std::size_t kNothing = std::string::npos;

struct InjectionCase {
    const char *name;
    std::vector<Fault> faults{};
    Output output = Output::Writable;
    outcome::Outcome expected = succeeds();
    std::size_t lands_from = 0;       // the file holds the line from this byte; kNothing: nothing
    std::vector<std::string> calls{}; // the program's calls on standard output, in order
};

void PrintTo(const InjectionCase &c, std::ostream *os)
{
    *os << c.name;
}

// strace's options for the faults, the output file being at path.
//
// The calls on standard output are told apart by their file: strace's -P
// keeps the faults, and their count, to calls on it. The message goes to a
// pipe, which has no path, so its writes are counted among all of the
// program's writes: from the one that follows the line's single write,
// which the read-only file refuses.
std::vector<std::string> strace_options(const std::vector<Fault> &faults, Output output,
                                        const std::string &path)
{
    std::vector<std::string> options;
    bool on_output = false;
    bool on_message = false;
    for (const Fault &fault : faults) {
        std::string calls = "write";
        int first = 1;
        switch (fault.on) {
        case Call::LineWrite:
            on_output = true;
            break;
        case Call::Wait:
            calls = "select,pselect6";
            on_output = true;
            break;
        case Call::Close:
            calls = "close";
            on_output = true;
            break;
        case Call::MessageWrite:
            first = 2;
            on_message = true;
            break;
        }
        const int last = first + fault.times - 1;
        const std::string when =
            std::to_string(first) + (last == first ? "" : ".." + std::to_string(last));
        std::string expression = "inject=" + calls;
        expression += ":" + fault.result;
        expression += ":when=" + when;
        options.insert(options.end(), {"-e", expression});
    }
    if (on_output && on_message) {
        throw std::invalid_argument("a row's faults are all on standard output, or all on the "
                                    "message's write");
    }
    if (on_message && output != Output::ReadOnly) {
        throw std::invalid_argument("the message's write follows the line's only when a "
                                    "read-only output refuses the line at once");
    }
    if (on_output) {
        options.insert(options.end(), {"-P", path});
    }
    return options;
}

// The names of the calls on descriptor 1 in an strace -f log, ppoll as poll
// and pselect6 as select (some architectures have only those).
std::vector<std::string> calls_on_standard_output(const std::string &log)
{
    std::vector<std::string> names;
    for (trace::Call &call : trace::parse(log)) {
        if (call.name == "ppoll") {
            call.name = "poll";
        } else if (call.name == "pselect6") {
            call.name = "select";
        }
        bool on_fd_1 = call.args.rfind("1,", 0) == 0 || call.args.rfind("1)", 0) == 0;
        if (call.name == "poll") {
            on_fd_1 = call.args.rfind("[{fd=1,", 0) == 0;
        } else if (call.name == "select") {
            on_fd_1 = call.args.rfind("2, NULL, [1],", 0) == 0; // waiting to write, on 1 alone
        }
        if (on_fd_1) {
            names.push_back(call.name);
        }
    }
    return names;
}

class InjectedFault : public suite::Test, public testing::WithParamInterface<InjectionCase> {
  public:
    InjectedFault() : suite::Test(1) {} // the output file
};

TEST_P(InjectedFault, IsHandledAsTheCallsRulesSay)
{
    const InjectionCase &c = GetParam();
    SKIP_IF(probes::why_missing({Feature::Tracing}));
    const harness::TempDir dir;
    const std::string path = dir.file("out");
    const std::string log = dir.file("trace");

    // poll is traced too, so that a wait with it shows up among the calls.
    std::vector<std::string> options{"-f", "-e", "trace=write,close,poll,ppoll,select,pselect6"};
    const std::vector<std::string> faults = strace_options(c.faults, c.output, path);
    options.insert(options.end(), faults.begin(), faults.end());
    harness::Result r;
    {
        std::ofstream(path) << "";
        const harness::Fd out(
            harness::open_or_throw(path, c.output == Output::ReadOnly ? O_RDONLY : O_WRONLY));
        harness::Launch launch;
        launch.out = out.get();
        r = trace::run_traced(suite::kProgram, options, log, launch);
    }

    const std::string expected_file =
        c.lands_from == kNothing ? "" : suite::kLine.substr(c.lands_from);
    EXPECT_EQ(harness::read_file(path), expected_file) << "the output file holds the wrong bytes";
    EXPECT_ENDS_AS(r, c.expected);
    const std::string traced = harness::read_file(log);
    EXPECT_EQ(calls_on_standard_output(traced), c.calls)
        << "the calls on standard output differ; strace saw:\n"
        << traced;
}

// A fault with times = 2 comes on two calls in a row: a retry must not be
// good for one only.
INSTANTIATE_TEST_SUITE_P(
    EachFault, InjectedFault,
    testing::Values(
        InjectionCase{.name = "none", .calls = {"write", "close"}},
        InjectionCase{.name = "write_interrupted",
                      .faults = {{.on = Call::LineWrite, .result = "error=EINTR"}},
                      .calls = {"write", "write", "close"}},
        InjectionCase{.name = "write_interrupted_twice",
                      .faults = {{.on = Call::LineWrite, .result = "error=EINTR", .times = 2}},
                      .calls = {"write", "write", "write", "close"}},
        // A call that "takes" bytes without writing them, so that the file
        // shows where the next call started.
        InjectionCase{.name = "write_short",
                      .faults = {{.on = Call::LineWrite, .result = "retval=10"}},
                      .lands_from = 10,
                      .calls = {"write", "write", "close"}},
        InjectionCase{.name = "write_short_twice",
                      .faults = {{.on = Call::LineWrite, .result = "retval=10", .times = 2}},
                      .lands_from = 20,
                      .calls = {"write", "write", "write", "close"}},
        InjectionCase{.name = "write_short_by_the_last_byte",
                      .faults = {{.on = Call::LineWrite,
                                  .result = "retval=" + std::to_string(suite::kLine.size() - 1)}},
                      .lands_from = suite::kLine.size() - 1,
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
                      .lands_from = kNothing,
                      .calls = {"write", "select"}},
        InjectionCase{.name = "write_fails",
                      .faults = {{.on = Call::LineWrite, .result = "error=EIO"}},
                      .expected = fails_with(EIO),
                      .lands_from = kNothing,
                      .calls = {"write"}},
        // No progress and no error: reported as a full device.
        InjectionCase{.name = "write_takes_nothing",
                      .faults = {{.on = Call::LineWrite, .result = "retval=0"}},
                      .expected = fails_with(ENOSPC),
                      .lands_from = kNothing,
                      .calls = {"write"}},
        // As NFS or a quota reports a write it could not keep.
        InjectionCase{.name = "close_fails",
                      .faults = {{.on = Call::Close, .result = "error=EDQUOT"}},
                      .expected = fails_with(EDQUOT),
                      .calls = {"write", "close"}},
        InjectionCase{.name = "message_write_interrupted",
                      .faults = {{.on = Call::MessageWrite, .result = "error=EINTR"}},
                      .output = Output::ReadOnly,
                      .expected = fails_with(EBADF),
                      .lands_from = kNothing,
                      .calls = {"write"}},
        InjectionCase{.name = "message_write_interrupted_twice",
                      .faults = {{.on = Call::MessageWrite, .result = "error=EINTR", .times = 2}},
                      .output = Output::ReadOnly,
                      .expected = fails_with(EBADF),
                      .lands_from = kNothing,
                      .calls = {"write"}},
        InjectionCase{.name = "message_write_short",
                      .faults = {{.on = Call::MessageWrite, .result = "retval=10"}},
                      .output = Output::ReadOnly,
                      .expected = fails_with(EBADF).err_from(10),
                      .lands_from = kNothing,
                      .calls = {"write"}},
        InjectionCase{.name = "message_write_short_twice",
                      .faults = {{.on = Call::MessageWrite, .result = "retval=10", .times = 2}},
                      .output = Output::ReadOnly,
                      .expected = fails_with(EBADF).err_from(20),
                      .lands_from = kNothing,
                      .calls = {"write"}}),
    suite::case_name<InjectionCase>);

} // namespace
