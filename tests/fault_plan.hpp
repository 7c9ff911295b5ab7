// SPDX-License-Identifier: MIT
// Faults injected into the program's calls: how a row's faults become
// strace's options, how a run under them is made, and what its log must
// show of them.
#pragma once

#include "descriptors.hpp"
#include "probes.hpp"
#include "trace.hpp"

#include <optional>
#include <string>
#include <vector>

namespace fault_plan {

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
inline const std::string kUntouched;

// Where standard output goes: a file that takes the line, or one open for
// reading only, which refuses it at once, so that the faults meet the
// message's own write.
enum class Output { Writable, ReadOnly };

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
    std::string effect() const;
    // "error=EINTR on use 2 of the line's write (write)"
    std::string describe() const;
    // strace's own option for it.
    std::string option() const;
};

// What strace is told, and what the log must show of it.
struct FaultPlan {
    std::vector<std::string> options;
    std::vector<Injection> injections;

    // What the machine must give to run it.
    std::vector<probes::Feature> needs() const;
    // The injection on the set that holds a system call that strace logged.
    const Injection *on(const std::string &logged) const;
};

// How the faults become strace's options, the output file being at path;
// throws std::invalid_argument, saying why, for faults that strace can't
// make as the row gives them.
FaultPlan plan_faults(const std::vector<Fault> &faults, Output output, const std::string &path);

// What the log shows of the plan that differs from it, a line for each
// difference: an injection that strace made on more or fewer uses than
// planned, a planned stop that never came, a stop that no fault plans; or
// "".
std::string unmet(const FaultPlan &plan, const std::string &log);

// What strace said of itself on the run's standard error, which it shares
// with the program: its refusal of an option, or a warning.
std::string strace_said(const std::string &err);

// The names of the calls on descriptor 1 in an strace -f log, each poll as
// poll and each select as select, whatever this architecture calls them.
std::vector<std::string> calls_on_standard_output(const std::string &log);

// Where a test's output file goes, in the form that strace's -P would
// resolve it to: given a path through a symbolic link (a TMPDIR that is
// one), strace says on standard error what it resolved it into.
std::string output_path(const harness::TempDir &dir);

// What an output file opened as a run under faults opens it holds: its
// descriptor.
inline constexpr int kOutputDescriptors = harness::Fd::kDescriptors;

// Runs program under strace as the plan says, its standard output the file
// at path, made empty and opened as output says. With a size limit, SIGXFSZ
// is ignored, so that the limit cuts a write short. At each stop the plan
// makes, the program's size limit becomes what the plan says.
trace::Traced run_with_faults(const std::string &program, const FaultPlan &plan,
                              const std::string &path, Output output,
                              std::optional<unsigned long> size_limit = {});

// Whether this build's C library turns a close that EINTR interrupts into
// success, found by running the control program, built as goodrecord is,
// under the same fault. Throws std::runtime_error if the run says neither.
bool close_hides_eintr();

} // namespace fault_plan
