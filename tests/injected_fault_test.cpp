// SPDX-License-Identifier: MIT
// Faults that can't be arranged from outside, injected with strace into the
// program's own calls: each is retried, waited out or reported as the rules
// for that call say. A fault can also stop the program, so that the room in
// its output changes before it goes on. Outputs that fail of themselves
// (closed, full, a pipe without a reader, a size limit) are in
// output_failure_test.cpp.

#include "probes.hpp"
#include "suite.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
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
    std::string result; // strace's own words: "error=EINTR", "retval=10"; or kUntouched
    int times = 1;      // on this many uses in a row
    // Room that changes while the program runs: after each of these uses the
    // program stops, and goes on once its RLIMIT_FSIZE is this many bytes.
    std::optional<unsigned long> then_size_limit{};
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
    std::vector<std::string> calls{}; // the names of the program's calls on standard output
};

void PrintTo(const InjectionCase &c, std::ostream *os)
{
    *os << c.name;
}

// strace's set of the system calls that make each call.
std::string system_calls(Call call)
{
    switch (call) {
    case Call::Wait:
        return trace::optional_calls(trace::kWaitCalls);
    case Call::Close:
        return "close";
    case Call::LineWrite:
    case Call::MessageWrite:
        break;
    }
    return "write";
}

bool is_one_of(const std::string &name, const std::vector<std::string> &names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The set that holds a system call that strace logged, "" for none of them.
std::string set_of(const std::string &logged)
{
    if (logged == "write" || logged == "close") {
        return logged;
    }
    return is_one_of(logged, trace::kWaitCalls) ? system_calls(Call::Wait) : "";
}

std::string what(Call call)
{
    switch (call) {
    case Call::LineWrite:
        return "the line's write";
    case Call::Wait:
        return "the wait";
    case Call::Close:
        return "the close";
    case Call::MessageWrite:
        break;
    }
    return "the message's write";
}

// "1 time", "2 uses"
std::string counted(int n, const std::string &noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string uses(int first, int last)
{
    return first == last ? std::to_string(first)
                         : std::to_string(first) + ".." + std::to_string(last);
}

// One of strace's injections: a result, a stop, or both, on one run of uses
// of a set of system calls.
struct Injection {
    Call on;
    std::string calls; // strace's set
    std::string result;
    std::optional<unsigned long> then_size_limit;
    int first;
    int last;

    int count() const { return last - first + 1; }

    // "error=EINTR", "a stop to set the size limit to 26", or both.
    std::string effect() const
    {
        const std::string stop =
            then_size_limit ? "a stop to set the size limit to " + std::to_string(*then_size_limit)
                            : "";
        return result.empty() ? stop : stop.empty() ? result : result + " and " + stop;
    }

    // "error=EINTR on use 2 of the line's write (write)"
    std::string describe() const
    {
        return effect() + " on use " + uses(first, last) + " of " + what(on) + " (" + calls + ")";
    }

    // strace's own option for it.
    std::string option() const
    {
        std::string injected = result;
        if (then_size_limit) {
            injected += (injected.empty() ? "" : ":") + std::string("signal=SIGSTOP");
        }
        return "inject=" + calls + ":" + injected + ":when=" + uses(first, last);
    }
};

// What strace is told, and what the log must show of it.
struct FaultPlan {
    std::vector<std::string> options;
    std::vector<Injection> injections;

    // What the machine must give to run it.
    std::vector<Feature> needs() const
    {
        std::vector<Feature> features{Feature::Tracing, Feature::FaultInjection};
        if (std::any_of(injections.begin(), injections.end(),
                        [](const Injection &i) { return i.then_size_limit.has_value(); })) {
            features.push_back(Feature::LimitOfARunningProgram);
        }
        return features;
    }

    // The injection on the set that holds a system call that strace logged.
    const Injection *on(const std::string &logged) const
    {
        const std::string set = set_of(logged);
        const auto found = std::find_if(injections.begin(), injections.end(),
                                        [&](const Injection &i) { return i.calls == set; });
        return found == injections.end() ? nullptr : &*found;
    }
};

// How the faults become strace's options, the output file being at path;
// throws std::invalid_argument, saying why, for faults that strace can't
// make as the row gives them.
//
// The calls on standard output are told apart by their file: strace's -P
// keeps the faults, and their count, to calls on it. The message goes to a
// pipe, which has no path, so its writes are counted among all of the
// program's writes: from the one that follows the line's single write,
// which the read-only file refuses.
//
// strace keeps one injection for each system call, a result and one run of
// uses; a second one for the same call replaces the first. A stop is the
// signal SIGSTOP, injected with the result.
FaultPlan plan_faults(const std::vector<Fault> &faults, Output output, const std::string &path)
{
    FaultPlan plan;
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
        const Injection injection{fault.on,     system_calls(fault.on),
                                  fault.result, fault.then_size_limit,
                                  next,         next + fault.times - 1};
        next = injection.last + 1;
        if (injection.effect().empty()) {
            continue; // untouched
        }
        const auto earlier =
            std::find_if(plan.injections.begin(), plan.injections.end(),
                         [&](const Injection &i) { return i.calls == injection.calls; });
        if (earlier == plan.injections.end()) {
            plan.injections.push_back(injection);
            continue;
        }
        if (earlier->effect() != injection.effect()) {
            throw std::invalid_argument(
                "strace keeps one injection for each system call, so " + injection.calls +
                " can't give " + earlier->effect() + " on use " +
                uses(earlier->first, earlier->last) + " and " + injection.effect() + " on use " +
                uses(injection.first, injection.last) +
                ": the second would replace the first. Let the system give one of them, as a "
                "size limit cuts a write short");
        }
        if (earlier->last + 1 != injection.first) {
            throw std::invalid_argument("strace injects into one run of uses of a call, so " +
                                        injection.calls + " can't give " + injection.effect() +
                                        " on use " + uses(earlier->first, earlier->last) +
                                        " and again on use " +
                                        uses(injection.first, injection.last));
        }
        earlier->last = injection.last;
    }
    if (on_output && on_message) {
        throw std::invalid_argument("a row's faults are all on standard output, or all on the "
                                    "message's write");
    }
    if (on_message && output != Output::ReadOnly) {
        throw std::invalid_argument("the message's write follows the line's only when a "
                                    "read-only output refuses the line at once");
    }
    std::sort(plan.injections.begin(), plan.injections.end(),
              [](const Injection &a, const Injection &b) { return a.calls < b.calls; });
    for (const Injection &injection : plan.injections) {
        plan.options.insert(plan.options.end(), {"-e", injection.option()});
    }
    if (on_output) {
        plan.options.insert(plan.options.end(), {"-P", path});
    }
    return plan;
}

// What the log shows of the plan that differs from it, a line for each
// difference: an injection that strace made on more or fewer uses than
// planned, a planned stop that never came, a stop that no fault plans; or
// "". Each stop is the last logged call's. A stop stops every thread of the
// process, and strace shows each; those that made no logged call are left
// out.
std::string unmet(const FaultPlan &plan, const std::string &log)
{
    std::map<std::string, int> injected; // by set
    for (const trace::Call &call : trace::parse(log)) {
        if (call.injected()) {
            ++injected[set_of(call.name)];
        }
    }
    std::map<std::string, int> stopped;
    std::string problems;
    for (const trace::Stop &stop : trace::stops(log)) {
        if (stop.last_call.empty()) {
            continue; // another thread of a stopped process, such as qemu-user's own
        }
        const Injection *injection = plan.on(stop.last_call);
        if (injection != nullptr && injection->then_size_limit) {
            ++stopped[injection->calls];
        } else {
            problems += "a stop that no fault plans, after " +
                        (stop.last_call.empty() ? "no call" : stop.last_call) + "\n";
        }
    }
    for (const Injection &injection : plan.injections) {
        const auto times = [](int n) { return counted(n, "time"); };
        if (!injection.result.empty() && injected[injection.calls] != injection.count()) {
            problems += "the fault " + injection.describe() + " was met " +
                        times(injected[injection.calls]) + ", not " + times(injection.count()) +
                        "\n";
        }
        if (injection.then_size_limit && stopped[injection.calls] != injection.count()) {
            problems += "the stop after use " + uses(injection.first, injection.last) + " of " +
                        what(injection.on) + ", to set the size limit to " +
                        std::to_string(*injection.then_size_limit) + ", came " +
                        times(stopped[injection.calls]) + ", not " + times(injection.count()) +
                        "\n";
        }
        injected.erase(injection.calls);
    }
    for (const auto &[set, count] : injected) {
        problems += "strace injected a result into " + counted(count, "use") + " of " +
                    (set.empty() ? "a call" : set) + ", which no fault plans\n";
    }
    return problems;
}

// What strace said of itself on the run's standard error, which it shares
// with the program: its refusal of an option, or a warning. It names itself
// as it was started, by its path: "/usr/bin/strace: invalid ...".
std::string strace_said(const std::string &err)
{
    const std::string configured = std::filesystem::path(config::kStrace).filename().string();
    std::string said;
    for (const std::string &line : harness::lines_of(err)) {
        const std::size_t colon = line.find(": ");
        const std::string who = std::filesystem::path(line.substr(0, colon)).filename().string();
        if (colon != std::string::npos && (who == "strace" || who == configured)) {
            said += line + "\n";
        }
    }
    return said;
}

// The names of the calls on descriptor 1 in an strace -f log, each poll as
// poll and each select as select, whatever this architecture calls them.
std::vector<std::string> calls_on_standard_output(const std::string &log)
{
    std::vector<std::string> names;
    for (trace::Call &call : trace::parse(log)) {
        if (is_one_of(call.name, trace::kPollCalls)) {
            call.name = "poll";
        } else if (is_one_of(call.name, trace::kWaitCalls)) {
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

// Where a test's output file goes, in the form that strace's -P would
// resolve it to: given a path through a symbolic link (a TMPDIR that is
// one), strace says on standard error what it resolved it into.
std::string output_path(const harness::TempDir &dir)
{
    return (std::filesystem::canonical(dir.path()) / "out").string();
}

// Runs program under strace as the plan says, its standard output the file
// at path, made empty and opened as output says. With a size limit, SIGXFSZ
// is ignored, so that the limit cuts a write short. At each stop the plan
// makes, the program's size limit becomes what the plan says.
trace::Traced run_with_faults(const std::string &program, const FaultPlan &plan,
                              const std::string &path, Output output,
                              std::optional<unsigned long> size_limit = {})
{
    std::vector<std::string> options = trace::output_call_options();
    options.insert(options.end(), plan.options.begin(), plan.options.end());
    std::ofstream(path) << "";
    const harness::Fd out(
        harness::open_or_throw(path, output == Output::ReadOnly ? O_RDONLY : O_WRONLY));
    harness::Launch launch;
    launch.out = out.get();
    if (size_limit) {
        launch.file_size_limit = size_limit;
        launch.ignored_signals = {SIGXFSZ};
    }
    const auto change_room = [&plan](const trace::Stop &stop) {
        const Injection *injection = plan.on(stop.last_call);
        if (injection != nullptr && injection->then_size_limit) {
            trace::set_file_size_limit(stop.pid, *injection->then_size_limit);
        }
    };
    return trace::run_traced(program, options, launch, {}, change_room);
}

// Whether this build's C library turns a close that EINTR interrupts into
// success, found by running the control program, built as goodrecord is,
// under the same fault. Throws std::runtime_error if the run says neither.
bool close_hides_eintr()
{
    static const bool hides = [] {
        const harness::TempDir dir;
        const std::string path = output_path(dir);
        const FaultPlan plan =
            plan_faults({{.on = Call::Close, .result = "error=EINTR"}}, Output::Writable, path);
        const trace::Traced traced =
            run_with_faults(suite::kCloseControl, plan, path, Output::Writable);
        const harness::Result &r = traced.run;
        const std::string problems = strace_said(r.err) + unmet(plan, traced.log);
        if (!problems.empty() || !r.exited || (r.status != 0 && r.status != 4)) {
            throw std::runtime_error("the close control program did not say what its close() "
                                     "reported (0: success, 4: EINTR):\n" +
                                     problems + r.report() + "strace saw:\n" + traced.log);
        }
        return r.status == 0;
    }();
    return hides;
}

class InjectedFault : public suite::Test, public testing::WithParamInterface<InjectionCase> {
  public:
    InjectedFault() : suite::Test(3) {} // the output file, and the ends of the trace's FIFO
};

// The outcome that the row expects of this build.
outcome::Outcome expected_outcome(const InjectionCase &c)
{
    return c.if_close_hides_eintr && close_hides_eintr() ? *c.if_close_hides_eintr : c.expected;
}

// The row's plan; or nothing, once the test has failed saying why the row
// can't be run as written.
std::optional<FaultPlan> plan_of(const InjectionCase &c, const std::string &path)
{
    try {
        return plan_faults(c.faults, c.output, path);
    } catch (const std::invalid_argument &e) {
        ADD_FAILURE() << "the row " << c.name << " can't be run as written: " << e.what();
        return std::nullopt;
    }
}

TEST_P(InjectedFault, IsHandledAsTheCallsRulesSay)
{
    const InjectionCase &c = GetParam();
    const harness::TempDir dir;
    const std::string path = output_path(dir);
    // A row that strace can't run as written fails, even where strace is missing.
    const std::optional<FaultPlan> planned = plan_of(c, path);
    if (!planned) {
        return;
    }
    const FaultPlan &plan = *planned;
    SKIP_IF(probes::why_missing(plan.needs()));

    const trace::Traced traced =
        run_with_faults(suite::kProgram, plan, path, c.output, c.size_limit);

    const std::string said = strace_said(traced.run.err);
    ASSERT_EQ(said, "") << "strace refused or questioned the row's options, so nothing else was "
                           "compared:\n"
                        << traced.run.report();
    EXPECT_EQ(unmet(plan, traced.log), "")
        << "the faults that the row plans were not met as planned; the run:\n"
        << traced.run.report() << "strace saw:\n"
        << traced.log;
    EXPECT_EQ(harness::read_file(path), c.file) << "the output file holds the wrong bytes";
    EXPECT_ENDS_AS(traced.run, expected_outcome(c));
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
        InjectionCase{
            .name = "write_short_would_block_short_again_then_fails",
            .faults = {{.on = Call::LineWrite, .result = kUntouched},
                       {.on = Call::LineWrite, .result = "error=EAGAIN", .then_size_limit = 20}},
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
        for (const std::string &word : plan_faults(c.faults, c.output, "OUT").options) {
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
                        .refused = "read-only output refuses the line"}),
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

class FaultsMet : public suite::Test, public testing::WithParamInterface<MetCase> {};

TEST_P(FaultsMet, AreCountedFromTheLog)
{
    const MetCase &c = GetParam();
    const std::string problems = unmet(plan_faults(c.faults, Output::Writable, "OUT"), c.log);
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
    EachLog, FaultsMet,
    testing::Values(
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
                .problem = "the fault error=EIO on use 1..2 of the close (close) was met 1 time, "
                           "not 2 times"},
        MetCase{.name = "stopped_as_planned",
                .faults = {{.on = Call::LineWrite, .result = kUntouched},
                           {.on = Call::LineWrite, .result = "error=EINTR", .then_size_limit = 26}},
                .log = kWroteTen + kInterrupted + kStopped + kWrote + kClosed},
        // qemu-user runs a thread of its own, which the stop stops too.
        MetCase{.name = "stopped_with_a_thread_that_made_no_call",
                .faults = {{.on = Call::LineWrite, .result = kUntouched},
                           {.on = Call::LineWrite, .result = "error=EINTR", .then_size_limit = 26}},
                .log = kWroteTen + kInterrupted + kStopped + "8  --- stopped by SIGSTOP ---\n" +
                       kWrote + kClosed},
        MetCase{.name = "a_stop_that_never_came",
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
                .problem = "strace injected a result into 1 use of write, which no fault plans"}),
    suite::case_name<MetCase>);

} // namespace
