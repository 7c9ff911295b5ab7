// What a user gets from `cmake --install` under a prefix of their own.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kCmake = GOODRECORD_CMAKE;
const std::string kBuildDir = GOODRECORD_BUILD_DIR;
const std::string kConfig = GOODRECORD_CONFIG;
const std::string kGroff = GOODRECORD_GROFF; // empty when not found

harness::Result run_quietly(const std::string &path, std::vector<std::string> args)
{
    harness::Launch launch;
    launch.args = std::move(args);
    return harness::run(path, launch);
}

class Installed : public testing::Test {
  protected:
    void SetUp() override
    {
        const harness::Result r = run_quietly(
            kCmake, {"--install", kBuildDir, "--prefix", prefix_.path(), "--config", kConfig});
        ASSERT_TRUE(r.exited && r.status == 0) << "cmake --install " << r.describe() << ":\n"
                                               << r.out << r.err;
    }

    std::string under_prefix(const std::string &relative) const
    {
        return prefix_.path() + "/" + relative;
    }

  private:
    harness::TempDir prefix_;
};

TEST_F(Installed, ProgramRunsFromTheBinDirectory)
{
    const std::string program = under_prefix(GOODRECORD_BINDIR "/goodrecord");
    ASSERT_TRUE(std::filesystem::is_regular_file(program)) << "nothing installed at " << program;

    const harness::Result r = run_quietly(program, {});
    EXPECT_EQ(r.out, "GoodRecord Size: 48 bytes\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.status == 0) << "the installed program " << r.describe();
}

TEST_F(Installed, ManPageRendersWithoutWarnings)
{
    const std::string page = under_prefix(GOODRECORD_MANDIR "/man1/goodrecord.1");
    ASSERT_TRUE(std::filesystem::is_regular_file(page)) << "no man page at " << page;
    if (kGroff.empty()) {
        GTEST_SKIP() << "groff was not found when configuring; the page is installed but unchecked";
    }

    const harness::Result r = run_quietly(kGroff, {"-man", "-ww", "-z", page});
    EXPECT_EQ(r.err, "") << "groff warned about the installed page";
    EXPECT_TRUE(r.exited && r.status == 0) << "groff " << r.describe();
}

} // namespace
