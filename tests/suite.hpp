// SPDX-License-Identifier: MIT
// The tests' way in: what they run and start it with, the outcomes it may
// end in, the base of every test, and how a table's rows are made and named.
#pragma once

#include "config.hpp"
#include "descriptors.hpp"
#include "launch.hpp"
#include "outcome.hpp"
#include "probes.hpp"
#include "programs.hpp"
#include "words.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace suite {

// What the tests run, and how they start it (programs.hpp).
using programs::Emulator;
using programs::emulator;
using programs::kCloseControl;
using programs::kDescriptorList;
using programs::kEmptyProgram;
using programs::kLeavesAChild;
using programs::kLine;
using programs::kNeverEnds;
using programs::kProcessState;
using programs::kProgram;
using programs::on_target;
using programs::run_goodrecord;
using programs::run_on_target;

// What goodrecord writes to standard error when its output fails with error.
std::string write_error(int error);

// Status 0, the line on standard output and nothing on standard error.
outcome::Outcome succeeds();
// Status 1, nothing on standard output, and the message for error once on
// standard error.
outcome::Outcome fails_with(int error);
// Killed by signal, with nothing on standard output or error.
outcome::Outcome killed_by(int signal);

// Whether a test starts programs, and so needs room for a run.
enum class Starts { Programs, Nothing };

// The base of every test: a test that starts programs, and that the
// descriptor limit leaves no room for, skips and says so, instead of
// failing. The room is reckoned before each test, by the room probe, with
// no launch. A test that starts nothing needs nothing of the machine, and
// never skips for it.
class Test : public testing::Test {
  protected:
    // descriptors: the most that the test holds open of its own as a run
    // starts, beyond what it held when it was set up, added up from the
    // kDescriptors of what it holds. A soft limit that it lowers for a run
    // counts as many as it takes away.
    explicit Test(int descriptors = 0, Starts starts = Starts::Programs)
        : descriptors_(descriptors), starts_(starts)
    {
    }
    void SetUp() override
    {
        if (starts_ == Starts::Programs) {
            SKIP_IF(probes::why_no_room_for_a_run(descriptors_));
        }
    }

  private:
    int descriptors_;
    Starts starts_;
};

// --- Tables of cases ---------------------------------------------------------

// The row that stands for a table whose rows could not be made.
inline constexpr const char *kUnmadeRows = "rows_that_could_not_be_made";

// Why the rows of the table of Case could not be made; "" where they were.
template <typename Case> std::string &why_rows_unmade()
{
    static std::string why;
    return why;
}

// The rows that make returns, for testing::ValuesIn. A row whose making
// throws (a substr past the line's end, say) would end the test program
// while its tests are listed, and cost the build its test program. So the
// table gets one row instead, named kUnmadeRows, whose test fails saying
// why.
template <typename Case, typename Make> std::vector<Case> rows(Make make)
{
    try {
        return make();
    } catch (...) {
        why_rows_unmade<Case>() = "the rows of this table could not be made, so none of them "
                                  "ran; making them threw: " +
                                  harness::what_was_thrown(std::current_exception());
        Case unmade{};
        unmade.name = kUnmadeRows;
        return {unmade};
    }
}

// Why row stands for rows that could not be made; "" for a row of its own.
template <typename Case> std::string why_unmade(const Case &row)
{
    return std::string(row.name) == kUnmadeRows ? why_rows_unmade<Case>() : "";
}

// The base of a table's test: each row is a Case. The row that stands for
// rows that could not be made fails before its test runs.
template <typename Case> class TableTest : public Test, public testing::WithParamInterface<Case> {
  protected:
    explicit TableTest(int descriptors = 0, Starts starts = Starts::Programs)
        : Test(descriptors, starts)
    {
    }
    void SetUp() override
    {
        if (const std::string why = why_unmade(this->GetParam()); !why.empty()) {
            FAIL() << why;
        }
        Test::SetUp();
    }
};

// Case tables name their rows, and print them, by their name column.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

} // namespace suite
