// SPDX-License-Identifier: MIT
#include "suite.hpp"

#include <cstring>

namespace suite {

// Builds the outcomes that a test expects of a run, each with the exact text of both streams. The
// failure's text comes from write_error, so the message is worded once.
std::string write_error(int error)
{
    return std::string("goodrecord: write error: ") + std::strerror(error) + "\n";
}

outcome::Outcome succeeds()
{
    return {.name = "success: status 0, the line on stdout, nothing on stderr",
            .code = 0,
            .out = kLine,
            .err = ""};
}

outcome::Outcome fails_with(int error)
{
    return {.name = std::string("failure with the message for ") + std::strerror(error) +
                    ": status 1, the message once on stderr",
            .code = 1,
            .out = "",
            .err = write_error(error)};
}

outcome::Outcome killed_by(int signal)
{
    // With killed set, code holds the signal's number instead of an exit status.
    return {.name = "death by " + harness::signal_name(signal) + ", silently",
            .killed = true,
            .code = signal,
            .out = "",
            .err = ""};
}

} // namespace suite
