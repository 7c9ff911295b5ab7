// SPDX-License-Identifier: MIT
#include "fault_plan.hpp"

#include "config.hpp"
#include "file_size_limit.hpp"
#include "programs.hpp"
#include "words.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <fcntl.h>

namespace fault_plan {
namespace {

using probes::Feature;

// What a call is, from the one place that knows every kind: a kind left
// out of kind_of is a warning of the compiler's (-Wswitch).
struct Kind {
    const char *what;               // in messages: "the line's write"
    std::vector<std::string> names; // strace's names for the system calls that make it
    bool on_output;                 // on standard output, or the message's
    int first_use;                  // the program's use of those calls that the call's first is
};

Kind kind_of(Call call)
{
    switch (call) {
    case Call::LineWrite:
        return {"the line's write", {"write"}, true, 1};
    case Call::Wait:
        return {"the wait", trace::kWaitCalls, true, 1};
    case Call::Close:
        return {"the close", {"close"}, true, 1};
    case Call::MessageWrite:
        // The line's single write, which a read-only output refuses, comes first.
        return {"the message's write", {"write"}, false, 2};
    }
    throw std::invalid_argument("fault_plan: a Call that kind_of does not know");
}

// strace's set of the system calls that make call; where there are several,
// each is marked optional, since an architecture may lack some.
std::string system_calls(Call call)
{
    const std::vector<std::string> names = kind_of(call).names;
    return names.size() == 1 ? names.front() : trace::optional_calls(names);
}

bool is_one_of(const std::string &name, const std::vector<std::string> &names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string what(Call call)
{
    return kind_of(call).what;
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

} // namespace

std::string Injection::effect() const
{
    const std::string stop =
        then_size_limit ? "a stop to set the size limit to " + std::to_string(*then_size_limit)
                        : "";
    return result.empty() ? stop : stop.empty() ? result : result + " and " + stop;
}

std::string Injection::describe() const
{
    return effect() + " on use " + uses(first, last) + " of " + what(on) + " (" + calls + ")";
}

std::string Injection::option() const
{
    std::string injected = result;
    if (then_size_limit) {
        injected += (injected.empty() ? "" : ":") + std::string("signal=SIGSTOP");
    }
    return "inject=" + calls + ":" + injected + ":when=" + uses(first, last);
}

std::vector<Feature> FaultPlan::needs() const
{
    std::vector<Feature> features{Feature::Tracing, Feature::FaultInjection};
    if (std::any_of(injections.begin(), injections.end(),
                    [](const Injection &i) { return i.then_size_limit.has_value(); })) {
        features.push_back(Feature::LimitOfARunningProgram);
    }
    return features;
}

const Injection *FaultPlan::on(const std::string &logged) const
{
    const auto found = std::find_if(injections.begin(), injections.end(), [&](const Injection &i) {
        return is_one_of(logged, kind_of(i.on).names);
    });
    return found == injections.end() ? nullptr : &*found;
}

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
        const Kind kind = kind_of(fault.on);
        (kind.on_output ? on_output : on_message) = true;
        int &next = next_use.try_emplace(fault.on, kind.first_use).first->second;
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

// Each stop is the last logged call's. A stop stops every thread of the
// process, and strace shows each; those that made no logged call are left
// out.
std::string unmet(const FaultPlan &plan, const std::string &log)
{
    // By the injection's set; by the name that strace logged where none
    // plans it.
    std::map<std::string, int> injected;
    for (const trace::Call &call : trace::parse(log)) {
        if (call.injected()) {
            const Injection *injection = plan.on(call.name);
            ++injected[injection != nullptr ? injection->calls : call.name];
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
            problems += "a stop that no fault plans, after " + stop.last_call + "\n";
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
    for (const auto &[name, count] : injected) {
        problems += "strace injected a result into " + counted(count, "use") + " of " + name +
                    ", which no fault plans\n";
    }
    return problems;
}

// strace names itself as it was started, by its path: "/usr/bin/strace:
// invalid ...".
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

std::string output_path(const harness::TempDir &dir)
{
    return (std::filesystem::canonical(dir.path()) / "out").string();
}

trace::Traced run_with_faults(const std::string &program, const FaultPlan &plan,
                              const std::string &path, Output output,
                              std::optional<unsigned long> size_limit)
{
    std::vector<std::string> options = trace::output_call_options();
    options.insert(options.end(), plan.options.begin(), plan.options.end());
    harness::write_file(path, "");
    const harness::Fd out =
        harness::open_or_throw(path, output == Output::ReadOnly ? O_RDONLY : O_WRONLY);
    harness::Launch launch;
    launch.out = out.get();
    if (size_limit) {
        launch.file_size_limit = size_limit;
        launch.ignored_signals = {SIGXFSZ};
    }
    const auto change_room = [&plan](const trace::Stop &stop) {
        const Injection *injection = plan.on(stop.last_call);
        if (injection != nullptr && injection->then_size_limit) {
            harness::set_file_size_limit(stop.pid, *injection->then_size_limit);
        }
    };
    return trace::run_traced(program, options, launch, {}, change_room);
}

bool close_hides_eintr()
{
    static const bool hides = [] {
        const harness::TempDir dir;
        const std::string path = output_path(dir);
        const FaultPlan plan =
            plan_faults({{.on = Call::Close, .result = "error=EINTR"}}, Output::Writable, path);
        const trace::Traced traced =
            run_with_faults(programs::kCloseControl, plan, path, Output::Writable);
        const harness::Result &r = traced.run;
        const std::string problems =
            strace_said(r.err) + traced.stop_error + unmet(plan, traced.log);
        if (!problems.empty() || !r.exited || (r.status != 0 && r.status != 4)) {
            throw std::runtime_error("the close control program did not say what its close() "
                                     "reported (0: success, 4: EINTR):\n" +
                                     problems + r.report() + "strace saw:\n" + traced.log);
        }
        return r.status == 0;
    }();
    return hides;
}

} // namespace fault_plan
