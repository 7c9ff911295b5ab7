// SPDX-License-Identifier: MIT
// How a test states the outcome it expects of a run, and the one function
// that judges a run against it. A failure shows what was expected, what was
// run, how it ended, what it wrote to each stream, and what differs.
#pragma once

#include "launch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace outcome {

struct Outcome {
    std::string name; // what the outcome is, in words: "success with the line", ...
    bool killed = false;
    int code = 0; // the exit status, or the signal when killed
    // What each captured stream must hold; unset: anything. A stream that the
    // run did not capture is not judged here.
    std::optional<std::string> out{};
    std::optional<std::string> err{};

    // The same, but standard error holds only its text from byte on: a
    // message whose first bytes a fault has taken.
    Outcome err_from(std::size_t byte) const;
};

// Exit status status, whatever the streams hold.
Outcome exits_with(int status);
// Exit status status, and nothing on either stream.
Outcome exits_silently_with(int status);

// For EXPECT_PRED_FORMAT2: whether the run ended as expected.
testing::AssertionResult ends_as(const char *result_text, const char *expected_text,
                                 const harness::Result &result, const Outcome &expected);

} // namespace outcome

#define EXPECT_ENDS_AS(result, expected) EXPECT_PRED_FORMAT2(::outcome::ends_as, result, expected)
#define ASSERT_ENDS_AS(result, expected) ASSERT_PRED_FORMAT2(::outcome::ends_as, result, expected)
