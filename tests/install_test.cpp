// SPDX-License-Identifier: MIT
// What an install gives, staged under a DESTDIR of the test's own as a
// packager stages it: a program that runs, and a man page that names the
// version and that the formatters take without complaint. Whatever the
// install directories (absolute ones too) and whatever DESTDIR the suite was
// given, nothing is written outside the stage.

#include "probes.hpp"
#include "suite.hpp"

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

harness::Result run_quietly(const std::vector<std::string> &command, std::vector<std::string> args,
                            const std::vector<std::string> &settings = {})
{
    harness::Launch launch;
    launch.args = std::move(args);
    launch.env = harness::environment_with(settings);
    return harness::run(command, launch);
}

class Installed : public suite::Test {
  protected:
    void SetUp() override
    {
        suite::Test::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The largest file it installs is the program.
        SKIP_IF(probes::why_no_room_for_file(std::filesystem::file_size(suite::kProgram),
                                             "the installed program"));
        manifest_existed_ = std::filesystem::exists(kManifest);
        manifest_before_ = manifest_existed_ ? harness::read_file(kManifest) : "";
        component_manifest_existed_ = std::filesystem::exists(kComponentManifest);
        // The build's own prefix, so that the full install paths hold, and
        // a DESTDIR in place of any that the suite was given.
        const harness::Result r = run_quietly({config::kCmake},
                                              {"--install", config::kBuildDir, "--config",
                                               GOODRECORD_CONFIG, "--component", kComponent},
                                              {"DESTDIR=" + stage_.path()});
        ASSERT_ENDS_AS(r, outcome::exits_with(0));
    }

    void TearDown() override
    {
        if (!component_manifest_existed_) {
            std::error_code ignored;
            std::filesystem::remove(kComponentManifest, ignored);
        }
    }

    // Where the stage holds what the install puts at a full path.
    std::string staged(const std::string &full) const { return stage_.path() + full; }

    std::string man_page() const { return staged(config::kManDir + "/man1/goodrecord.1"); }

    bool manifest_existed_ = false;
    std::string manifest_before_;

  private:
    bool component_manifest_existed_ = false;
    // In the build tree, since the program is run from it.
    harness::TempDir stage_{config::kScratchDir};
};

TEST_F(Installed, ProgramRunsFromTheBinDirectory)
{
    const std::string program = staged(config::kBinDir + "/goodrecord");
    ASSERT_TRUE(std::filesystem::is_regular_file(program)) << "nothing installed at " << program;

    SKIP_IF(probes::why_missing({probes::Feature::RunsFromTheBuildTree}));
    EXPECT_ENDS_AS(suite::run_on_target(program, {}), suite::succeeds());
}

TEST_F(Installed, LeavesTheBuildTreesManifestAlone)
{
    EXPECT_EQ(std::filesystem::exists(kManifest), manifest_existed_)
        << "the install test created or removed " << kManifest;
    if (manifest_existed_) {
        EXPECT_EQ(harness::read_file(kManifest), manifest_before_)
            << "the install test rewrote " << kManifest;
    }
}

TEST_F(Installed, ManPageNamesTheVersion)
{
    const std::string page = harness::read_file(man_page());
    ASSERT_FALSE(page.empty()) << "the man page at " << man_page() << " is empty";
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
    ASSERT_FALSE(page.empty()) << "the man page at " << man_page() << " is empty";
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
    probes::Feature needs;
    const std::string *program;
    std::vector<std::string> options{};
};

void PrintTo(const Checker &c, std::ostream *os)
{
    *os << c.name;
}

class InstalledManPage : public Installed, public testing::WithParamInterface<Checker> {
  protected:
    void SetUp() override
    {
        if (const std::string why = suite::why_unmade(GetParam()); !why.empty()) {
            FAIL() << why;
        }
        Installed::SetUp();
    }
};

TEST_P(InstalledManPage, PassesTheFormattersCheck)
{
    const Checker &c = GetParam();
    SKIP_IF(probes::why_missing({c.needs}));
    std::vector<std::string> args = c.options;
    args.push_back(man_page());
    EXPECT_ENDS_AS(run_quietly({*c.program}, args), outcome::exits_silently_with(0))
        << c.name << " found fault with the installed page";
}

INSTANTIATE_TEST_SUITE_P(EachFormatter, InstalledManPage,
                         testing::ValuesIn(suite::rows<Checker>([] {
                             return std::vector<Checker>{Checker{.name = "groff",
                                                                 .needs = probes::Feature::Groff,
                                                                 .program = &config::kGroff,
                                                                 .options = {"-man", "-ww", "-z"}},
                                                         Checker{.name = "mandoc",
                                                                 .needs = probes::Feature::Mandoc,
                                                                 .program = &config::kMandoc,
                                                                 .options = {"-Tlint"}}};
                         })),
                         suite::case_name<Checker>);

} // namespace
