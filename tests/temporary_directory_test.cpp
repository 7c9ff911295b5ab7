// SPDX-License-Identifier: MIT
// A test's own directory is made where TMPDIR says, whatever TMPDIR's name:
// a relative one, one that begins as the guard's refusal does, one that
// CMake or a shell would read as its own syntax. An empty TMPDIR is taken
// for an unset one, and /tmp stands for it. A TMPDIR that isn't there, is
// no directory, or where the guard's root or a directory in it can't be
// made, fails, naming TMPDIR and what it holds. The guard says why in the
// system's words where its call failed, and removes only what it answered.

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
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct TmpdirCase {
    const char *name;
    std::string tmpdir;  // relative to a working directory of the test's own
    bool there = true;   // whether the test makes it
    bool a_file = false; // made as a file, where there, not as a directory
    // Where the directory is made instead of TMPDIR, which the test doesn't
    // make: the system's place for one that names none. Empty: TMPDIR.
    std::string falls_back_to{};
    // Where not 0, the working directory is made so deep that TMPDIR's
    // absolute path leaves only this many bytes of PATH_MAX, its NUL's
    // among them. The guard's root takes 23 more, and a directory in it 7
    // more again: "/goodrecord-test." and "/", each then six characters.
    std::size_t left_of_path_max = 0;
    // Where not 0, the code that making the directory fails with, and the
    // step of the suite's that fails: TMPDIR and its value are named then,
    // and after them why, to the message's end: the suite's own words where
    // given, else the system's for the code.
    int refused = 0;
    const char *step = "";
    const char *in_own_words = "";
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

// Makes a directory in base, with every one between them, whose absolute
// path is length bytes long, none of its names longer than any system
// allows: its path. Each is made by its whole path, which fits within
// PATH_MAX. What it made goes with base, whose removal through the guard's
// remover holds a few descriptors whatever the depth.
std::string deep_directory(const std::string &base, std::size_t length)
{
    constexpr std::size_t kName = 100;
    std::string path = std::filesystem::canonical(base).string();
    if (path.size() + 2 > length) {
        throw harness::SuiteError::in_own_words(
            ENAMETOOLONG, "making a directory " + std::to_string(length) + " bytes long in " +
                              path + ": that path is " + std::to_string(path.size()) +
                              " bytes long already");
    }
    while (path.size() < length) {
        const std::size_t left = length - path.size() - 1;
        path += "/" + std::string(left > 2 * kName ? kName : left, 'd');
        std::filesystem::create_directory(path);
    }
    return path;
}

// What making a TempDir in TMPDIR threw, or what it made.
struct Thrown {
    std::string what;
    int code = 0;
};
Thrown what_making_one_throws()
{
    try {
        const harness::TempDir dir;
        return {"no error: it made " + dir.path()};
    } catch (const harness::SuiteError &e) {
        return {e.what(), e.code().value()};
    }
}

// Whether making a TempDir fails as the row says: as its step, with its
// code, naming TMPDIR, its value and why, in the suite's own words where the
// row gives them, else in the system's.
testing::AssertionResult is_refused_naming_tmpdir(const TmpdirCase &c)
{
    const auto [said, code] = what_making_one_throws();
    const std::string failed = std::string("a step of the suite's own failed: ") + c.step;
    if (said.rfind(failed, 0) != 0) {
        return testing::AssertionFailure() << said << "\nis not the failure of " << c.step;
    }
    const std::string why = *c.in_own_words != '\0' ? c.in_own_words : std::strerror(c.refused);
    const std::string named = "TMPDIR=" + harness::shell_word(c.tmpdir) + ": " + why;
    if (said.size() < named.size() ||
        said.compare(said.size() - named.size(), named.size(), named) != 0) {
        return testing::AssertionFailure()
               << said << "\ndoes not end naming TMPDIR and why: " << named;
    }
    if (code != c.refused) {
        return testing::AssertionFailure()
               << said << "\nhas the code " << code << ", not " << c.refused;
    }
    return testing::AssertionSuccess();
}

// The guard's root in the row's own place goes with the row, before the row's
// base, so that the guard holds no descriptor for it in the rows after: under
// a low descriptor limit, it could make none for them. place is TMPDIR, as
// the guard took it, and the working directory the one it was taken from.
class RootTakenDown {
  public:
    explicit RootTakenDown(std::string place) : place_(std::move(place)) {}
    ~RootTakenDown()
    {
        if (const std::string left = harness::guard::remove_root_in(place_); !left.empty()) {
            ADD_FAILURE() << "the guard's root in " << place_ << " was not removed: " << left;
        }
    }
    RootTakenDown(const RootTakenDown &) = delete;
    RootTakenDown &operator=(const RootTakenDown &) = delete;

  private:
    std::string place_;
};

// Where a row works, in its base, and where its directory should be made:
// TMPDIR, made there as the row says, or where the row falls back to.
struct RowPlace {
    std::string in;
    std::filesystem::path place;
};

RowPlace row_place(const TmpdirCase &c, const std::string &base)
{
    RowPlace row;
    row.in = c.left_of_path_max != 0
                 ? deep_directory(base, PATH_MAX - c.left_of_path_max - c.tmpdir.size() - 1)
                 : base;
    row.place = c.falls_back_to.empty() ? std::filesystem::path(row.in) / c.tmpdir
                                        : std::filesystem::path(c.falls_back_to);
    if (c.there && c.a_file) {
        harness::write_file(row.place, "");
    } else if (c.there && c.falls_back_to.empty()) {
        std::filesystem::create_directory(row.place);
    }
    return row;
}

// The row, in base.
void expect_made_where_tmpdir_says(const TmpdirCase &c, const std::string &base)
{
    const auto [in, place] = row_place(c, base);
    const WorkingIn working(in);
    const TmpdirHolding tmpdir(c.tmpdir);
    // A place that the suite had before, such as /tmp, keeps its root.
    std::optional<RootTakenDown> root;
    if (c.falls_back_to.empty()) {
        root.emplace(c.tmpdir);
    }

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

class TemporaryDirectory : public suite::TableTest<TmpdirCase> {
  public:
    TemporaryDirectory() : TableTest(WorkingIn::kDescriptors, suite::Starts::Nothing) {}
};

TEST_P(TemporaryDirectory, IsMadeWhereTmpdirSays)
{
    // The suite's own TMPDIR holds the row's working directory, so that all
    // the row makes is gone with it, however the suite ends.
    harness::TempDir base;
    expect_made_where_tmpdir_says(GetParam(), base.path());
    const std::string left = base.remove();
    EXPECT_EQ(left, "") << "the row's directories in " << base.path() << " were not all removed";
    std::error_code unseen;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(base.path(), unseen)))
        << base.path() << " is still there, though its removal said nothing was left";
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
            TmpdirCase{.name = "a_file",
                       .tmpdir = "f",
                       .a_file = true,
                       .refused = ENOTDIR,
                       .step = "finding the temporary directory, "},
            TmpdirCase{.name = "leaving_no_room_for_the_guards_root",
                       .tmpdir = "t",
                       .left_of_path_max = 12,
                       .refused = ENAMETOOLONG,
                       .step = "the guard's root in /",
                       .in_own_words = "its path would not fit within PATH_MAX"},
            TmpdirCase{.name = "leaving_no_room_for_a_directory_in_the_guards_root",
                       .tmpdir = "t",
                       .left_of_path_max = 27,
                       .refused = ENAMETOOLONG,
                       .step = "the guard's directory in /",
                       .in_own_words = "its path would not fit within PATH_MAX"},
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

// What the guard is asked to remove, by a path that names a TempDir that
// it made, or its root, some way or other. It removes only what it holds,
// by the exact path that it answered; any other path is refused, and
// nothing is removed. Were it to look the path up, or to make it canonical,
// each row but the first would remove what it names.
struct KeyCase {
    const char *name;
    // The path asked, from the TempDir's and its root's.
    std::string (*asked)(const std::string &made, const std::string &root);
    bool removed_first = false; // the TempDir removed already, as a TempDir does
    bool taken = false;
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class GuardsRemoval : public suite::TableTest<KeyCase> {
  public:
    GuardsRemoval() : TableTest(0, suite::Starts::Nothing) {}
};

// What the guard says, asked to remove path: "removed", what was left, or
// why it refused; and whether it refused as it does a path that it doesn't
// hold, in its own words.
struct RemovalSaid {
    std::string words = "removed";
    bool refused = false;
};

RemovalSaid what_the_guard_says_removing(const std::string &path)
{
    RemovalSaid said;
    try {
        if (std::string left = harness::guard::remove_directory(path); !left.empty()) {
            said.words = std::move(left);
        }
    } catch (const harness::SuiteError &e) {
        const std::string refused = ": it is no directory that the guard holds";
        said.words = e.what();
        said.refused =
            e.code().value() == ENOENT && !e.in_the_systems_words() &&
            said.words.size() > refused.size() &&
            said.words.compare(said.words.size() - refused.size(), refused.size(), refused) == 0;
    }
    return said;
}

// Whether anything is at path, a symbolic link included.
bool is_there(const std::string &path)
{
    std::error_code unseen;
    return std::filesystem::exists(std::filesystem::symlink_status(path, unseen));
}

TEST_P(GuardsRemoval, TakesOnlyThePathThatTheGuardAnswered)
{
    const KeyCase &c = GetParam();
    harness::TempDir made;
    const std::string root = std::filesystem::path(made.path()).parent_path().string();
    std::filesystem::create_directory(made.file("sub"));
    const std::string first = c.removed_first ? made.remove() : "";
    const std::string asked = c.asked(made.path(), root);
    const RemovalSaid said = what_the_guard_says_removing(asked);
    EXPECT_EQ(said.refused, !c.taken)
        << harness::quoted(asked) << ": the guard said " << said.words;
    // What it refused, it still holds, by the path that it answered; what it
    // removed, it refuses now.
    const bool held = !c.taken && !c.removed_first;
    EXPECT_EQ(is_there(made.file("sub")), held)
        << made.file("sub") << " after the guard was asked to remove " << harness::quoted(asked)
        << ", and said " << said.words << "; removed first: " << harness::quoted(first);
    EXPECT_TRUE(is_there(root)) << "the root " << root << " is gone";
    const std::string then = made.remove();
    EXPECT_EQ(then.empty(), held) << made.path() << ", removed after " << harness::quoted(asked)
                                  << ", said " << harness::quoted(then);
}

// The last name of path.
std::string last_of(const std::string &path)
{
    return std::filesystem::path(path).filename().string();
}

INSTANTIATE_TEST_SUITE_P(
    EachKey, GuardsRemoval, testing::ValuesIn(suite::rows<KeyCase>([] {
        using Path = const std::string &;
        return std::vector<KeyCase>{
            KeyCase{.name = "the_path_answered",
                    .asked = [](Path made, Path) { return made; },
                    .taken = true},
            KeyCase{.name = "with_a_trailing_slash",
                    .asked = [](Path made, Path) { return made + "/"; }},
            KeyCase{.name = "by_dot", .asked = [](Path made, Path) { return made + "/."; }},
            KeyCase{.name = "with_a_doubled_slash",
                    .asked = [](Path made, Path root) { return root + "//" + last_of(made); }},
            KeyCase{.name = "through_its_root_and_back",
                    .asked =
                        [](Path made, Path root) {
                            return root + "/../" + last_of(root) + "/" + last_of(made);
                        }},
            KeyCase{.name = "a_directory_in_it",
                    .asked = [](Path made, Path) { return made + "/sub"; }},
            KeyCase{.name = "its_root", .asked = [](Path, Path root) { return root; }},
            KeyCase{.name = "its_root_by_dot_dot",
                    .asked = [](Path made, Path) { return made + "/.."; }},
            KeyCase{.name = "removed_already",
                    .asked = [](Path made, Path) { return made; },
                    .removed_first = true}};
    })),
    suite::case_name<KeyCase>);

// A TempDir in a parent of the caller's, such as the build tree, which the
// suite doesn't look at first: the guard's own call says why it can't be
// made there, in the system's words, and names the call and the parent.
struct ParentCase {
    const char *name;
    enum class Is { Directory, File, Missing } is = Is::Directory;
    int refused = 0; // where not 0, the open's error
};

void PrintTo(const ParentCase &c, std::ostream *os)
{
    *os << c.name;
}

class TempDirInAParent : public suite::TableTest<ParentCase> {
  public:
    TempDirInAParent() : TableTest(0, suite::Starts::Nothing) {}
};

// What making a TempDir in parent threw, or what it made.
Thrown what_making_one_in_throws(const std::string &parent)
{
    try {
        const harness::TempDir dir(parent);
        return {std::filesystem::is_directory(dir.path()) ? "" : dir.path() + " is no directory"};
    } catch (const harness::SuiteError &e) {
        return {e.in_the_systems_words() ? e.what() : std::string(e.what()) + " (in own words)",
                e.code().value()};
    }
}

TEST_P(TempDirInAParent, IsMadeThereOrRefusedInTheWordsOfTheGuardsCall)
{
    const ParentCase &c = GetParam();
    harness::TempDir base;
    const std::string parent = base.file("p");
    if (c.is == ParentCase::Is::Directory) {
        std::filesystem::create_directory(parent);
    } else if (c.is == ParentCase::Is::File) {
        harness::write_file(parent, "");
    }
    const auto [said, code] = what_making_one_in_throws(parent);
    const std::string expected =
        c.refused == 0 ? ""
                       : "a step of the suite's own failed: the guard's root in " + parent +
                             ": open " + parent + ": " + std::strerror(c.refused);
    EXPECT_EQ(said, expected) << "making a TempDir in " << parent;
    EXPECT_EQ(code, c.refused) << said;
    // A root that the guard made there goes before base does.
    EXPECT_EQ(harness::guard::remove_root_in(parent), "") << parent;
}

INSTANTIATE_TEST_SUITE_P(EachParent, TempDirInAParent,
                         testing::ValuesIn(suite::rows<ParentCase>([] {
                             using Is = ParentCase::Is;
                             return std::vector<ParentCase>{
                                 ParentCase{.name = "a_directory"},
                                 ParentCase{.name = "a_file", .is = Is::File, .refused = ENOTDIR},
                                 ParentCase{
                                     .name = "not_there", .is = Is::Missing, .refused = ENOENT}};
                         })),
                         suite::case_name<ParentCase>);

} // namespace
