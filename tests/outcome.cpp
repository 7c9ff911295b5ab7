// SPDX-License-Identifier: MIT
#include "outcome.hpp"

#include "words.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace outcome {

// Works on a copy, so one expected outcome can be cut at several bytes without changing the
// original. An unset err stays unset, and the name stays as it was, since "anything" cut short is
// still anything.
Outcome Outcome::err_from(std::size_t byte) const
{
    Outcome cut = *this;
    if (cut.err) {
        // std::string::substr throws std::out_of_range when it starts past the end, so byte is
        // held to the size: a text of 5 bytes cut from byte 9 becomes "", which demands an empty
        // standard error.
        cut.err = cut.err->substr(std::min(byte, cut.err->size()));
        cut.name += ", standard error from byte " + std::to_string(byte) + " on";
    }
    return cut;
}

Outcome exits_with(int status)
{
    return {.name = "exit status " + std::to_string(status), .code = status};
}

// The empty strings are set values, so ends_as compares them; leaving out and err unset would
// accept any text.
Outcome exits_silently_with(int status)
{
    return {.name = "exit status " + std::to_string(status) + " and nothing on either stream",
            .code = status,
            .out = "",
            .err = ""};
}

namespace {

std::string ending_of(const Outcome &expected)
{
    return expected.killed ? "killed by " + harness::signal_name(expected.code)
                           : "exited with status " + std::to_string(expected.code);
}

bool ended_as(const harness::Result &r, const Outcome &expected)
{
    // Tested first, so that a run stopped at its deadline fails even where the expected outcome is
    // death by a signal.
    if (r.timed_out) {
        return false;
    }
    return expected.killed ? !r.exited && r.signal == expected.code
                           : r.exited && r.status == expected.code;
}

} // namespace

testing::AssertionResult ends_as(const char *result_text, const char * /*expected_text*/,
                                 const harness::Result &r, const Outcome &expected)
{
    // Differences are gathered before returning, so one failure shows a wrong ending and wrong
    // streams together.
    std::vector<std::string> differs;
    if (!ended_as(r, expected)) {
        differs.push_back("it should have " + ending_of(expected));
    }
    if (expected.out && r.out_captured && r.out != *expected.out) {
        differs.push_back("stdout should be " + harness::quoted(*expected.out));
    }
    if (expected.err && r.err_captured && r.err != *expected.err) {
        differs.push_back("stderr should be " + harness::quoted(*expected.err));
    }
    if (differs.empty()) {
        return testing::AssertionSuccess();
    }
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << result_text << " did not end in " << expected.name << ":\n" << r.report();
    for (const std::string &line : differs) {
        failure << "   but: " << line << "\n";
    }
    return failure;
}

} // namespace outcome
