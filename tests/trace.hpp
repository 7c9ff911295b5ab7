// SPDX-License-Identifier: MIT
// Runs a program under strace, and reads the trace it leaves.
#pragma once

#include "harness.hpp"

#include <string>
#include <vector>

namespace trace {

// One system call as strace prints it: "[pid] name(args) = result".
struct Call {
    std::string name;
    std::string args; // from the opening parenthesis's successor to the closing one
};

// The calls in an strace log, in order; the second halves of calls that
// another process's line interrupted ("<... resumed>") are left out.
std::vector<Call> parse(const std::string &log);

// How strace's run ended, and the log it wrote.
struct Traced {
    harness::Result run;
    std::string log;
};

// Runs program on the target under strace with options, with settings
// ("NAME=value") added to the suite's environment. The log goes through a
// FIFO, not a file, so that a file-size limit that the launch sets for the
// program doesn't cut it short.
Traced run_traced(const std::string &program, const std::vector<std::string> &options,
                  harness::Launch launch, std::vector<std::string> settings = {});

} // namespace trace
