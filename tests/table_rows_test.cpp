// SPDX-License-Identifier: MIT
// A table whose rows can't be made, since one of them throws while the tests
// are listed, becomes one row that says why: the rest of the test program is
// still listed, and the build keeps it.

#include "suite.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct RowCase {
    const char *name;
    std::string expected{};
};

std::string throws(const std::string &why)
{
    throw std::out_of_range(why);
}

class TableRows : public suite::Test {
  public:
    TableRows() : suite::Test(0, suite::Starts::Nothing) {}
};

TEST_F(TableRows, ThatCanNotBeMadeBecomeOneRowThatSaysWhy)
{
    const std::vector<RowCase> rows = suite::rows<RowCase>([] {
        return std::vector<RowCase>{RowCase{.name = "made"},
                                    RowCase{.name = "cut", .expected = throws("past the end")}};
    });
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_STREQ(rows.front().name, suite::kUnmadeRows);
    EXPECT_EQ(suite::why_unmade(rows.front()),
              "the rows of this table could not be made, so none of them ran; making them "
              "threw: past the end");
}

TEST_F(TableRows, ThatAreMadeAreTheRows)
{
    const std::vector<RowCase> rows = suite::rows<RowCase>([] {
        return std::vector<RowCase>{RowCase{.name = "one"}, RowCase{.name = "two"}};
    });
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_STREQ(rows.back().name, "two");
    EXPECT_EQ(suite::why_unmade(rows.back()), "");
}

} // namespace
