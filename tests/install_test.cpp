// SPDX-License-Identifier: MIT
// What an install gives, staged under a DESTDIR of the test's own as a
// packager stages it: a program that runs, and a man page that names the
// version and that the formatters take without complaint. Whatever the
// install directories (absolute ones too), whatever DESTDIR the suite was
// given and whatever the paths' names hold, nothing is written outside the
// test's own directories: not even a manifest in the build tree.

#include "probes.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kManifest = config::kBuildDir + "/install_manifest.txt";

// What stands in the top directory of the build tree: each entry's name and
// type, with a file's size and time of change.
std::set<std::string> build_tree_top()
{
    std::set<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(config::kBuildDir)) {
        std::string line = entry.path().filename().string();
        if (entry.is_regular_file()) {
            line += " file of " + std::to_string(entry.file_size()) + " bytes changed at " +
                    std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       entry.last_write_time().time_since_epoch())
                                       .count());
        } else {
            line += entry.is_directory() ? " directory" : " other";
        }
        entries.insert(line);
    }
    return entries;
}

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
        build_tree_before_ = build_tree_top();
        // What the build's packaging/install target does: the install
        // script of the directory that holds every install rule, which,
        // unlike the top directory's, records no manifest in the build tree.
        // So no install test changes the tree: not when tests run side by
        // side, nor when one skips, nor when the suite is ended just after
        // an install. The build's own prefix, so that the full install paths
        // hold, and a DESTDIR in place of any that the suite was given:
        // passed as a value, in the environment, and never as script text.
        const harness::Result r = run_quietly(
            {config::kCmake},
            {"-DCMAKE_INSTALL_CONFIG_NAME=" GOODRECORD_CONFIG, "-P", config::kInstallScript},
            {"DESTDIR=" + destdir_});
        ASSERT_ENDS_AS(r, outcome::exits_with(0));
    }

    // Where the stage holds what the install puts at a full path.
    std::string staged(const std::string &full) const { return destdir_ + full; }

    std::string man_page() const { return staged(config::kManDir + "/man1/goodrecord.1"); }

    bool manifest_existed_ = false;
    std::string manifest_before_;
    std::set<std::string> build_tree_before_;

  private:
    // In the build tree, since the program is run from it.
    harness::TempDir stage_{config::kScratchDir};
    // A name that CMake would read as its own syntax, were it script text.
    // No backslash: CMake's install takes one in a path for a separator.
    std::string destdir_ = stage_.file("with ${x} and a \"quote\"");
};

TEST_F(Installed, ProgramRunsFromTheBinDirectory)
{
    const std::string program = staged(config::kBinDir + "/goodrecord");
    ASSERT_TRUE(std::filesystem::is_regular_file(program)) << "nothing installed at " << program;

    SKIP_IF(probes::why_missing(probes::Feature::RunsFromTheBuildTree));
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

TEST_F(Installed, LeavesTheBuildTreesTopAsItWas)
{
    std::vector<std::string> changed;
    const std::set<std::string> after = build_tree_top();
    std::set_symmetric_difference(build_tree_before_.begin(), build_tree_before_.end(),
                                  after.begin(), after.end(), std::back_inserter(changed));
    std::string shown;
    for (const std::string &entry : changed) {
        shown += "\n  " + std::string(build_tree_before_.contains(entry) ? "before: " : "after: ") +
                 entry;
    }
    EXPECT_EQ(shown, "") << "the install test changed the top of " << config::kBuildDir;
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
    SKIP_IF(probes::why_missing(c.needs));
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
