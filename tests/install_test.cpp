// SPDX-License-Identifier: MIT
// What a user gets from an install under a prefix of their own.

#include "config.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Installing the rules' own component alone writes a manifest named after it,
// so the build tree's install_manifest.txt keeps listing the real install.
const std::string kComponent = "Unspecified";
const std::string kManifest = config::kBuildDir + "/install_manifest.txt";
const std::string kComponentManifest =
    config::kBuildDir + "/install_manifest_" + kComponent + ".txt";

harness::Result run_quietly(const std::vector<std::string> &command, std::vector<std::string> args)
{
    harness::Launch launch;
    launch.args = std::move(args);
    return harness::run(command, launch);
}

class Installed : public testing::Test {
  protected:
    void SetUp() override
    {
        manifest_existed_ = std::filesystem::exists(kManifest);
        manifest_before_ = harness::read_file(kManifest);
        component_manifest_existed_ = std::filesystem::exists(kComponentManifest);
        const harness::Result r = run_quietly(
            {config::kCmake}, {"--install", config::kBuildDir, "--prefix", prefix_.path(),
                               "--config", GOODRECORD_CONFIG, "--component", kComponent});
        ASSERT_TRUE(r.exited && r.status == 0) << "cmake --install " << r.describe() << ":\n"
                                               << r.out << r.err;
    }

    void TearDown() override
    {
        if (!component_manifest_existed_) {
            std::error_code ignored;
            std::filesystem::remove(kComponentManifest, ignored);
        }
    }

    std::string under_prefix(const std::string &relative) const
    {
        return prefix_.path() + "/" + relative;
    }

    std::string man_page() const { return under_prefix(config::kManDir + "/man1/goodrecord.1"); }

    bool manifest_existed_ = false;
    std::string manifest_before_;

  private:
    bool component_manifest_existed_ = false;
    harness::TempDir prefix_;
};

TEST_F(Installed, ProgramRunsFromTheBinDirectory)
{
    const std::string program = under_prefix(config::kBinDir + "/goodrecord");
    ASSERT_TRUE(std::filesystem::is_regular_file(program)) << "nothing installed at " << program;

    const harness::Result r = run_quietly(config::on_target(program), {});
    EXPECT_EQ(r.out, config::kLine);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.status == 0) << "the installed program " << r.describe();
}

TEST_F(Installed, LeavesTheBuildTreesManifestAlone)
{
    EXPECT_EQ(std::filesystem::exists(kManifest), manifest_existed_)
        << "the install test created or removed " << kManifest;
    EXPECT_EQ(harness::read_file(kManifest), manifest_before_)
        << "the install test rewrote " << kManifest;
}

TEST_F(Installed, ManPageNamesTheVersion)
{
    const std::string page = harness::read_file(man_page());
    ASSERT_FALSE(page.empty()) << "no man page at " << man_page();
    const std::string header = ".TH GOODRECORD 1 ";
    const auto th = page.find(header);
    ASSERT_NE(th, std::string::npos) << "the page has no " << header << "line";
    const std::string th_line = page.substr(th, page.find('\n', th) - th);
    EXPECT_NE(th_line.find("\"goodrecord " + config::kVersion + "\""), std::string::npos)
        << "the .TH line does not name version " << config::kVersion << ": " << th_line;
    EXPECT_EQ(page.find('@'), std::string::npos) << "the page holds an unfilled @placeholder@";
}

// The man macros that both mandoc and groff 1.19.2 (the groff of macOS 11
// and 12) know, and the requests that examples and breaks need. groff's later
// extensions, .EX and .EE among them, would run the examples together there.
const std::set<std::string> kClassicRequests{"TH", "SH", "SS", "PP", "LP", "P",  "TP", "IP", "HP",
                                             "RS", "RE", "B",  "I",  "BI", "BR", "IB", "IR", "RB",
                                             "RI", "SM", "SB", "nf", "fi", "br", "sp"};

TEST_F(Installed, ManPageUsesOnlyClassicMacros)
{
    const std::string page = harness::read_file(man_page());
    ASSERT_FALSE(page.empty()) << "no man page at " << man_page();
    std::string outside;
    for (const std::string &line : harness::lines_of(page)) {
        if (line.empty() || (line.front() != '.' && line.front() != '\'')) {
            continue; // text
        }
        const std::size_t start = line.find_first_not_of(" \t", 1);
        if (start == std::string::npos || line.compare(start, 2, "\\\"") == 0) {
            continue; // an empty request, or a comment
        }
        const std::string name = line.substr(start, line.find_first_of(" \t", start) - start);
        if (!kClassicRequests.contains(name)) {
            outside += " ." + name;
        }
    }
    EXPECT_EQ(outside, "") << "the page uses macros or requests outside the classic man set, "
                              "which some supported systems' formatters lack";
}

// Each formatter that is present must take the page without a word of
// complaint: groff is what Linux systems render with, mandoc what macOS and
// the BSDs do.
struct Checker {
    const char *name;
    const std::string *program; // empty when not found at configure time
    std::vector<std::string> options{};
};

void PrintTo(const Checker &c, std::ostream *os)
{
    *os << c.name;
}

class InstalledManPage : public Installed, public testing::WithParamInterface<Checker> {};

TEST_P(InstalledManPage, PassesTheFormattersCheck)
{
    const Checker &c = GetParam();
    if (c.program->empty()) {
        GTEST_SKIP() << c.name << " was not found when configuring; the page is unchecked by it";
    }
    std::vector<std::string> args = c.options;
    args.push_back(man_page());
    const harness::Result r = run_quietly({*c.program}, args);
    EXPECT_EQ(r.out + r.err, "") << c.name << " found fault with the installed page";
    EXPECT_TRUE(r.exited && r.status == 0) << c.name << " " << r.describe();
}

INSTANTIATE_TEST_SUITE_P(
    EachFormatter, InstalledManPage,
    testing::Values(
        Checker{.name = "groff", .program = &config::kGroff, .options = {"-man", "-ww", "-z"}},
        Checker{.name = "mandoc", .program = &config::kMandoc, .options = {"-Tlint"}}),
    [](const testing::TestParamInfo<Checker> &info) { return std::string(info.param.name); });

} // namespace
