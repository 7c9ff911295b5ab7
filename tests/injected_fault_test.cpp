// SPDX-License-Identifier: MIT
// Faults that can't be arranged from outside, injected with strace into the
// program's own calls: each is retried, waited out or reported as the rules
// for that call say. Outputs that fail of themselves (closed, full, a pipe
// without a reader, a size limit) are in output_failure_test.cpp.

#include "probes.hpp"
#include "suite.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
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

// What a call returns on its next uses. A row's faults on one call follow
// one another: the first starts at the call's first use, each later one
// where the one before it ended.
struct Fault {
    Call on;
    std::string result; // strace's words: "error=EINTR", "retval=10"; or kUntouched
    int times = 1;      // on this many uses in a row
};

// The result that the system gives, with nothing injected: a use that a row
// leaves to a real cause, such as a size limit that cuts a write short.
const std::string kUntouched;

// Where standard output goes: a file that takes the line, or one open for
// reading only, which refuses it at once, so that the faults meet the
// message's own write.
enum class Output { Writable, ReadOnly };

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
    std::vector<std::string> calls{}; // the program's calls on standard output, in order
};

void PrintTo(const InjectionCase &c, std::ostream *os)
{
    *os << c.name;
}

// strace's names for the system calls that make each call.
std::string system_calls(Call call)
{
    switch (call) {
    case Call::Wait:
        return "select,pselect6";
    case Call::Close:
        return "close";
    case Call::LineWrite:
    case Call::MessageWrite:
        break;
    }
    return "write";
}

std::string uses(int first, int last)
{
    return first == last ? std::to_string(first)
                         : std::to_string(first) + ".." + std::to_string(last);
}

// strace's options for the faults, the output file being at path; throws
// std::invalid_argument, saying why, for faults that strace can't make as
// the row gives them.
//
// The calls on standard output are told apart by their file: strace's -P
// keeps the faults, and their count, to calls on it. The message goes to a
// pipe, which has no path, so its writes are counted among all of the
// program's writes: from the one that follows the line's single write,
// which the read-only file refuses.
//
// strace keeps one injection for each system call, a result and one run of
// uses; a second one for the same call replaces the first.
std::vector<std::string> strace_options(const std::vector<Fault> &faults, Output output,
                                        const std::string &path)
{
    struct Injection {
        std::string result;
        int first;
        int last;
    };
    std::map<std::string, Injection> injections; // by strace's names for the calls
    std::map<Call, int> next_use;
    bool on_output = false;
    bool on_message = false;
    for (const Fault &fault : faults) {
        if (fault.times < 1) {
            throw std::invalid_argument("a fault meets at least one use of its call, not " +
                                        std::to_string(fault.times));
        }
        (fault.on == Call::MessageWrite ? on_message : on_output) = true;
        int &next =
            next_use.try_emplace(fault.on, fault.on == Call::MessageWrite ? 2 : 1).first->second;
        const int first = next;
        const int last = first + fault.times - 1;
        next = last + 1;
        if (fault.result == kUntouched) {
            continue;
        }
        const std::string calls = system_calls(fault.on);
        const auto [found, fresh] =
            injections.try_emplace(calls, Injection{fault.result, first, last});
        if (fresh) {
            continue;
        }
        Injection &earlier = found->second;
        if (earlier.result != fault.result) {
            throw std::invalid_argument(
                "strace keeps one injection for each system call, so " + calls + " can't give " +
                earlier.result + " on use " + uses(earlier.first, earlier.last) + " and " +
                fault.result + " on use " + uses(first, last) +
                ": the second would replace the first. Let the system give one of them, as a "
                "size limit cuts a write short");
        }
        if (earlier.last + 1 != first) {
            throw std::invalid_argument("strace injects into one run of uses of a call, so " +
                                        calls + " can't give " + fault.result + " on use " +
                                        uses(earlier.first, earlier.last) + " and again on use " +
                                        uses(first, last));
        }
        earlier.last = last;
    }
    if (on_output && on_message) {
        throw std::invalid_argument("a row's faults are all on standard output, or all on the "
                                    "message's write");
    }
    if (on_message && output != Output::ReadOnly) {
        throw std::invalid_argument("the message's write follows the line's only when a "
                                    "read-only output refuses the line at once");
    }
    std::vector<std::string> options;
    for (const auto &[calls, injection] : injections) {
        options.insert(options.end(), {"-e", "inject=" + calls + ":" + injection.result +
                                                 ":when=" + uses(injection.first, injection.last)});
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

// Runs program under strace with the faults' options, its standard output
// the file at path, made empty and opened as output says. With a size
// limit, SIGXFSZ is ignored, so that the limit cuts a write short.
trace::Traced run_with_faults(const std::string &program, const std::vector<std::string> &faults,
                              const std::string &path, Output output,
                              std::optional<unsigned long> size_limit = {})
{
    // poll is traced too, so that a wait with it shows up among the calls.
    std::vector<std::string> options{"-f", "-e", "trace=write,close,poll,ppoll,select,pselect6"};
    options.insert(options.end(), faults.begin(), faults.end());
    std::ofstream(path) << "";
    const harness::Fd out(
        harness::open_or_throw(path, output == Output::ReadOnly ? O_RDONLY : O_WRONLY));
    harness::Launch launch;
    launch.out = out.get();
    if (size_limit) {
        launch.file_size_limit = size_limit;
        launch.ignored_signals = {SIGXFSZ};
    }
    return trace::run_traced(program, options, launch);
}

// Whether this build's C library turns a close that EINTR interrupts into
// success, found by running the control program, built as goodrecord is,
// under the same fault. Throws std::runtime_error if the run says neither.
bool close_hides_eintr()
{
    static const bool hides = [] {
        const harness::TempDir dir;
        const std::string path = dir.file("out");
        const std::vector<std::string> fault =
            strace_options({{.on = Call::Close, .result = "error=EINTR"}}, Output::Writable, path);
        const harness::Result r =
            run_with_faults(suite::kCloseControl, fault, path, Output::Writable).run;
        if (!r.exited || (r.status != 0 && r.status != 4)) {
            throw std::runtime_error("the close control program did not say what its close() "
                                     "reported (0: success, 4: EINTR):\n" +
                                     r.report());
        }
        return r.status == 0;
    }();
    return hides;
}

class InjectedFault : public suite::Test, public testing::WithParamInterface<InjectionCase> {
  public:
    InjectedFault() : suite::Test(3) {} // the output file, and the ends of the trace's FIFO
};

TEST_P(InjectedFault, IsHandledAsTheCallsRulesSay)
{
    const InjectionCase &c = GetParam();
    const harness::TempDir dir;
    const std::string path = dir.file("out");
    // A row that strace can't run as written fails, even where strace is missing.
    std::vector<std::string> faults;
    try {
        faults = strace_options(c.faults, c.output, path);
    } catch (const std::invalid_argument &e) {
        FAIL() << "the row " << c.name << " can't be run as written: " << e.what();
    }
    SKIP_IF(probes::why_missing({Feature::Tracing}));

    const trace::Traced traced =
        run_with_faults(suite::kProgram, faults, path, c.output, c.size_limit);

    EXPECT_EQ(harness::read_file(path), c.file) << "the output file holds the wrong bytes";
    EXPECT_ENDS_AS(traced.run, c.if_close_hides_eintr && close_hides_eintr()
                                   ? *c.if_close_hides_eintr
                                   : c.expected);
    EXPECT_EQ(calls_on_standard_output(traced.log), c.calls)
        << "the calls on standard output differ; strace saw:\n"
        << traced.log;
}

// A fault with times = 2 comes on two calls in a row: a retry must not be
// good for one only. A result that strace injects takes nothing: a write
// that "takes" bytes leaves the file without them, so that the file shows
// where the next write started.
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
        InjectionCase{.name = "write_short",
                      .faults = {{.on = Call::LineWrite, .result = "retval=10"}},
                      .file = suite::kLine.substr(10),
                      .calls = {"write", "write", "close"}},
        InjectionCase{.name = "write_short_twice",
                      .faults = {{.on = Call::LineWrite, .result = "retval=10", .times = 2}},
                      .file = suite::kLine.substr(20),
                      .calls = {"write", "write", "write", "close"}},
        InjectionCase{.name = "write_short_by_the_last_byte",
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
        InjectionCase{.name = "message_write_interrupted_twice",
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
                      .calls = {"write"}}),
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

class FaultTranslation : public suite::Test, public testing::WithParamInterface<TranslationCase> {};

TEST_P(FaultTranslation, RunsAsWrittenOrIsRefused)
{
    const TranslationCase &c = GetParam();
    std::string options;
    try {
        for (const std::string &word : strace_options(c.faults, c.output, "OUT")) {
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
    EachRow, FaultTranslation,
    testing::Values(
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
                        .options = "-e inject=close:error=EIO:when=1 -e "
                                   "inject=select,pselect6:error=EINTR:when=1..2 -e "
                                   "inject=write:error=EAGAIN:when=1 -P OUT"},
        TranslationCase{.name = "message_from_the_programs_second_write",
                        .faults = {{.on = Call::MessageWrite, .result = "retval=10"}},
                        .output = Output::ReadOnly,
                        .options = "-e inject=write:retval=10:when=2"},
        TranslationCase{.name = "two_results_on_one_call",
                        .faults = {{.on = Call::LineWrite, .result = "retval=10"},
                                   {.on = Call::LineWrite, .result = "error=EIO"}},
                        .refused = "can't give retval=10 on use 1 and error=EIO on use 2"},
        TranslationCase{.name = "one_result_with_a_gap",
                        .faults = {{.on = Call::LineWrite, .result = "error=EINTR"},
                                   {.on = Call::LineWrite, .result = kUntouched},
                                   {.on = Call::LineWrite, .result = "error=EINTR"}},
                        .refused = "on use 1 and again on use 3"},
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
                        .refused = "read-only output refuses the line"}),
    suite::case_name<TranslationCase>);

} // namespace
