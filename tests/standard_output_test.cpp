// SPDX-License-Identifier: MIT
// Where the line lands when standard output is a file: exactly the line, and
// after what the file held when it is opened to append.

#include "suite.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>

namespace {

class StandardOutput : public suite::Test {
  public:
    StandardOutput() : suite::Test(harness::Fd::kDescriptors) {} // the file
};

TEST_F(StandardOutput, FileHoldsExactlyTheLine)
{
    const harness::TempDir dir;
    const std::string path = dir.file("out");
    {
        const harness::Fd out = harness::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC);
        harness::Launch launch;
        launch.out = out.get();
        EXPECT_ENDS_AS(suite::run_goodrecord(launch), suite::succeeds());
    }
    const std::string content = harness::read_file(path);
    EXPECT_EQ(content.size(), 26U) << "file holds " << content.size() << " bytes, not 26";
    EXPECT_EQ(content, suite::kLine);
}

TEST_F(StandardOutput, AppendedFileKeepsWhatWasThere)
{
    const harness::TempDir dir;
    const std::string path = dir.file("log");
    {
        harness::write_file(path, "earlier line\n");
        const harness::Fd out = harness::open_or_throw(path, O_WRONLY | O_APPEND);
        harness::Launch launch;
        launch.out = out.get();
        EXPECT_ENDS_AS(suite::run_goodrecord(launch), suite::succeeds());
    }
    EXPECT_EQ(harness::read_file(path), "earlier line\n" + suite::kLine);
}

} // namespace
