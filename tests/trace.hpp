// SPDX-License-Identifier: MIT
// Runs a program under strace, and reads the trace it leaves.
#pragma once

#include "descriptors.hpp"
#include "launch.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace trace {

// One system call as strace prints it: "[pid] name(args) = result".
struct Call {
    std::string name;
    std::string args;   // from the opening parenthesis's successor to the closing one
    std::string result; // after " = ": "26", "-1 EINTR (Interrupted system call) (INJECTED)"

    // Whether strace gave the result instead of the system: what -e inject
    // marks "(INJECTED)". A signal injected alone leaves no such mark.
    bool injected() const;
};

// The calls in an strace log, in order; the second halves of calls that
// another process's line interrupted ("<... resumed>") are left out.
std::vector<Call> parse(const std::string &log);

// A process that an strace -f log shows stopped by a signal ("--- stopped by
// SIGSTOP ---"), and the name of the last call that the log shows it making
// before, "" if none.
struct Stop {
    pid_t pid;
    std::string last_call;
};

// Finds the stops in an strace -f log, one line at a time.
class StopFinder {
  public:
    // The stop that the line shows, if it shows one.
    std::optional<Stop> line(const std::string &line);

  private:
    std::map<pid_t, std::string> last_calls_; // the name of each pid's last call
};

// The stops in a whole strace -f log, in order.
std::vector<Stop> stops(const std::string &log);

// Called on the log's reader thread, as soon as the log shows a stop, while
// the stopped pid is in the run's group; where it is not, it isn't called,
// and the run's stop_error says so. The run's group, the stopped process
// among it, is sent SIGCONT once it returns, or throws. A stop is acted on
// until strace is about to be reaped, even once strace has ended; one that
// the log shows after is left alone.
using StopHandler = std::function<void(const Stop &)>;

// What a traced run holds open beyond the harness's own: the two ends of the
// FIFO that the log goes through.
inline constexpr int kRunDescriptors = 2 * harness::Fd::kDescriptors;

// How strace's run ended, and the log it wrote.
struct Traced {
    harness::Result run;
    std::string log;
    // What the stop handler threw the first time it threw, or the first stop
    // of a pid no longer in the run's group, with the stop; "" where neither
    // came.
    std::string stop_error;
};

// Runs program on the target under strace with options, with settings
// ("NAME=value") added to the suite's environment. The log goes through a
// FIFO, not a file, so that a file-size limit that the launch sets for the
// program doesn't cut it short, and so that on_stop can act on a stop while
// the process waits.
Traced run_traced(const std::string &program, const std::vector<std::string> &options,
                  harness::Launch launch, std::vector<std::string> settings = {},
                  const StopHandler &on_stop = {});

// strace's names for the system calls that wait for room to write, and for
// those that poll, on one architecture or another.
extern const std::vector<std::string> kWaitCalls;
extern const std::vector<std::string> kPollCalls;

// The names as one of strace's sets, each marked optional ("?select"), so
// that strace leaves out those that this architecture lacks: riscv64 has no
// poll or select, and 32-bit x86 names its select _newselect.
std::string optional_calls(const std::vector<std::string> &names);

// The options that trace the calls a program makes to write, wait for room
// and close, in it and in what it starts.
std::vector<std::string> output_call_options();

} // namespace trace
