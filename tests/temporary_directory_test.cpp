// SPDX-License-Identifier: MIT
// A test's own directory is made where TMPDIR says, whatever TMPDIR's name:
// a relative one, one that begins as the guard's refusal does, one that
// CMake or a shell would read as its own syntax. An empty TMPDIR is taken
// for an unset one, and /tmp stands for it. A TMPDIR that isn't there, or
// where the guard's root or a directory in it can't be made, fails, naming
// TMPDIR and what it holds.

#include "failures.hpp"
#include "guard.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct TmpdirCase {
    const char *name;
    std::string tmpdir; // relative to a working directory of the test's own
    bool there = true;  // whether the test makes it
    // Where the directory is made instead of TMPDIR, which the test doesn't
    // make: the system's place for one that names none. Empty: TMPDIR.
    std::string falls_back_to{};
    // Where not 0, the working directory is made so deep that TMPDIR's
    // absolute path leaves only this many bytes of PATH_MAX, its NUL's
    // among them. The guard's root takes 23 more, and a directory in it 7
    // more again: "/goodrecord-test.XXXXXX", "/XXXXXX".
    std::size_t left_of_path_max = 0;
    // Where not 0, the error that making the directory fails with, and the
    // step of the suite's that fails: TMPDIR and its value are named then.
    int refused = 0;
    const char *step = "";
};

void PrintTo(const TmpdirCase &c, std::ostream *os)
{
    *os << c.name;
}

// The working directory is dir until this goes, and then what it was.
class WorkingIn {
  public:
    explicit WorkingIn(const std::string &dir) : back_(harness::open_or_throw(".", O_RDONLY))
    {
        if (chdir(dir.c_str()) == -1) {
            throw harness::SuiteError(errno, "chdir " + dir);
        }
    }
    ~WorkingIn()
    {
        // The tests after this one would run elsewhere.
        if (fchdir(back_.get()) == -1) {
            ADD_FAILURE() << "could not go back to the suite's working directory: "
                          << std::strerror(errno);
        }
    }
    WorkingIn(const WorkingIn &) = delete;
    WorkingIn &operator=(const WorkingIn &) = delete;

    static constexpr int kDescriptors = harness::Fd::kDescriptors;

  private:
    harness::Fd back_;
};

// TMPDIR holds value until this goes, and then what it held, or nothing.
class TmpdirHolding {
  public:
    explicit TmpdirHolding(const std::string &value)
    {
        if (const char *const held = std::getenv("TMPDIR"); held != nullptr) {
            before_ = held;
        }
        if (setenv("TMPDIR", value.c_str(), 1) == -1) {
            throw harness::SuiteError(errno, "setenv TMPDIR");
        }
    }
    ~TmpdirHolding()
    {
        (void)(before_ ? setenv("TMPDIR", before_->c_str(), 1) : unsetenv("TMPDIR"));
    }
    TmpdirHolding(const TmpdirHolding &) = delete;
    TmpdirHolding &operator=(const TmpdirHolding &) = delete;

  private:
    std::optional<std::string> before_;
};

// A directory in base, with every one between them, whose absolute path is
// length bytes long, none of its names longer than any system allows. It
// takes them down itself, the deepest first, and holds no more descriptors
// for that than the deepest's own content needs. std::filesystem::remove_all
// holds one for each level, so under a low descriptor limit it would leave
// the chain behind in TMPDIR.
class DeepDirectory {
  public:
    DeepDirectory(const std::string &base, std::size_t length)
    {
        constexpr std::size_t kName = 100;
        std::string path = std::filesystem::canonical(base).string();
        if (path.size() + 2 > length) {
            throw harness::SuiteError(ENAMETOOLONG, "making a directory " + std::to_string(length) +
                                                        " bytes long in " + path);
        }
        try {
            while (path.size() < length) {
                const std::size_t left = length - path.size() - 1;
                path += "/" + std::string(left > 2 * kName ? kName : left, 'd');
                std::filesystem::create_directory(path);
                levels_.push_back(path);
            }
        } catch (...) {
            take_down();
            throw;
        }
    }
    ~DeepDirectory()
    {
        if (const std::string left = take_down(); !left.empty()) {
            ADD_FAILURE() << "could not remove the row's deep directory " << left;
        }
    }
    DeepDirectory(const DeepDirectory &) = delete;
    DeepDirectory &operator=(const DeepDirectory &) = delete;

    const std::string &path() const { return levels_.back(); }

  private:
    // "", or the level that is still there, and why.
    std::string take_down() noexcept
    {
        std::error_code failed;
        if (!levels_.empty()) {
            std::filesystem::remove_all(levels_.back(), failed);
        }
        for (auto level = levels_.rbegin(); level != levels_.rend() && !failed; ++level) {
            std::filesystem::remove(*level, failed);
            if (failed) {
                return *level + ": " + failed.message();
            }
        }
        return failed ? levels_.back() + ": " + failed.message() : "";
    }

    std::vector<std::string> levels_;
};

// What making a TempDir in TMPDIR threw, or what it made.
std::string what_making_one_throws()
{
    try {
        const harness::TempDir dir;
        return "no error: it made " + dir.path();
    } catch (const harness::SuiteError &e) {
        return e.what();
    }
}

// Whether making a TempDir fails as the row says: as its step, naming
// TMPDIR, its value and the error.
testing::AssertionResult is_refused_naming_tmpdir(const TmpdirCase &c)
{
    const std::string said = what_making_one_throws();
    const std::string failed = std::string("a step of the suite's own failed: ") + c.step;
    if (said.rfind(failed, 0) != 0) {
        return testing::AssertionFailure() << said << "\nis not the failure of " << c.step;
    }
    const std::string named =
        "TMPDIR=" + harness::shell_word(c.tmpdir) + ": " + std::strerror(c.refused);
    if (said.find(named) == std::string::npos) {
        return testing::AssertionFailure() << said << "\ndoes not name TMPDIR and why: " << named;
    }
    return testing::AssertionSuccess();
}

class TemporaryDirectory : public suite::TableTest<TmpdirCase> {
  public:
    TemporaryDirectory() : TableTest(WorkingIn::kDescriptors, suite::Starts::Nothing) {}
};

TEST_P(TemporaryDirectory, IsMadeWhereTmpdirSays)
{
    const TmpdirCase &c = GetParam();
    // The suite's own TMPDIR holds the row's working directory, so that all
    // the row makes is gone with it, however the suite ends.
    const harness::TempDir base;
    std::optional<DeepDirectory> deep;
    if (c.left_of_path_max != 0) {
        deep.emplace(base.path(), PATH_MAX - c.left_of_path_max - c.tmpdir.size() - 1);
    }
    const std::string in = deep ? deep->path() : base.path();
    const std::filesystem::path place = c.falls_back_to.empty()
                                            ? std::filesystem::path(in) / c.tmpdir
                                            : std::filesystem::path(c.falls_back_to);
    if (c.there && c.falls_back_to.empty()) {
        std::filesystem::create_directory(place);
    }
    const WorkingIn working(in);
    const TmpdirHolding tmpdir(c.tmpdir);

    if (c.refused != 0) {
        EXPECT_TRUE(is_refused_naming_tmpdir(c));
        return;
    }
    const harness::TempDir dir;
    EXPECT_EQ(dir.path().front(), '/') << dir.path() << " is not absolute";
    EXPECT_TRUE(std::filesystem::is_directory(dir.path())) << dir.path() << " is no directory";
    // In the guard's root there. The absolute path is made from the working
    // directory's, which has no symbolic link, though the suite's TMPDIR may.
    const std::filesystem::path made = std::filesystem::weakly_canonical(dir.path());
    EXPECT_EQ(made.parent_path().parent_path(), std::filesystem::canonical(place))
        << dir.path() << " is not in the guard's root in " << place;
}

INSTANTIATE_TEST_SUITE_P(
    EachTmpdir, TemporaryDirectory, testing::ValuesIn(suite::rows<TmpdirCase>([] {
        return std::vector<TmpdirCase>{
            TmpdirCase{.name = "relative_beginning_as_a_refusal", .tmpdir = "!t"},
            TmpdirCase{.name = "with_cmake_syntax_a_quote_and_a_backslash",
                       .tmpdir = "${x} \"q\" b\\"},
            TmpdirCase{.name = "not_there",
                       .tmpdir = "!not there",
                       .there = false,
                       .refused = ENOENT,
                       .step = "finding the temporary directory, "},
            TmpdirCase{.name = "leaving_no_room_for_the_guards_root",
                       .tmpdir = "t",
                       .left_of_path_max = 12,
                       .refused = ENAMETOOLONG,
                       .step = "the guard's mkdtemp in /"},
            TmpdirCase{.name = "leaving_no_room_for_a_directory_in_the_guards_root",
                       .tmpdir = "t",
                       .left_of_path_max = 27,
                       .refused = ENAMETOOLONG,
                       .step = "mkdtemp in /"},
            TmpdirCase{.name = "empty_falls_back_to_tmp", .tmpdir = "", .falls_back_to = "/tmp"}};
    })),
    suite::case_name<TmpdirCase>);

// What the guard may answer that it made, in the place that it was asked
// for. Only the root of its own is taken; any other path would be made in
// and then removed, with all it holds, as the suite's own.
struct AnswerCase {
    const char *name;
    std::string place;
    std::string answer;
    bool taken = false;
};

void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class GuardsAnswer : public suite::TableTest<AnswerCase> {
  public:
    GuardsAnswer() : TableTest(0, suite::Starts::Nothing) {}
};

TEST_P(GuardsAnswer, IsTakenForARootOnlyWhereItNamesOneOfItsOwn)
{
    const AnswerCase &c = GetParam();
    EXPECT_EQ(harness::guard::is_root_in(c.answer, c.place), c.taken)
        << harness::quoted(c.answer) << " as the root made in " << c.place << " should be "
        << (c.taken ? "taken" : "refused");
}

INSTANTIATE_TEST_SUITE_P(
    EachAnswer, GuardsAnswer, testing::ValuesIn(suite::rows<AnswerCase>([] {
        return std::vector<AnswerCase>{
            AnswerCase{.name = "its_own_in_the_place",
                       .place = "/t",
                       .answer = "/t/goodrecord-test.Ab1Cd2",
                       .taken = true},
            AnswerCase{.name = "its_own_in_a_place_given_with_a_trailing_slash",
                       .place = "/t/",
                       .answer = "/t//goodrecord-test.Ab1Cd2",
                       .taken = true},
            AnswerCase{.name = "empty", .place = "/t", .answer = ""},
            AnswerCase{.name = "relative", .place = "/t", .answer = "goodrecord-test.Ab1Cd2"},
            AnswerCase{.name = "the_place_itself", .place = "/t", .answer = "/t"},
            AnswerCase{.name = "the_place_with_a_slash", .place = "/t", .answer = "/t/"},
            AnswerCase{.name = "the_place_by_dot", .place = "/t", .answer = "/t/."},
            AnswerCase{.name = "the_places_parent", .place = "/t/u", .answer = "/t/u/.."},
            AnswerCase{.name = "a_name_not_its_own", .place = "/t", .answer = "/t/home"},
            AnswerCase{.name = "deeper_in_the_place",
                       .place = "/t",
                       .answer = "/t/goodrecord-test.Ab1Cd2/x"},
            AnswerCase{
                .name = "its_own_and_more", .place = "/t", .answer = "/t/goodrecord-test.Ab1Cd2x"},
            AnswerCase{.name = "in_a_place_that_begins_as_this_one_does",
                       .place = "/t",
                       .answer = "/tu/goodrecord-test.Ab1Cd2"},
            AnswerCase{
                .name = "in_another_place", .place = "/t", .answer = "/u/goodrecord-test.Ab1Cd2"},
            // As a path, it ends at the NUL: removed, it would be another.
            AnswerCase{.name = "its_own_cut_by_a_nul",
                       .place = "/t",
                       .answer = std::string("/t/goodrecord-test.Ab\0Cd2", 25)}};
    })),
    suite::case_name<AnswerCase>);

} // namespace
