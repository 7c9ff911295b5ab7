// SPDX-License-Identifier: MIT
// A directory of the suite's is made in a place opened once, a link to it
// too: mode 0700, empty, named for its prefix. A place that is no directory
// is refused, naming the open.
//
// The remover takes away what the suite made, and nothing else, however the
// tree or the names around it were changed since it was made: a link out of
// the tree is unlinked, not followed; a name swapped for a link or another
// directory, a place re-pointed, or a call that reports another name, leave
// alone what they name; a directory moved away is left where it went, one
// renamed within the tree goes, and a link at its old name is unlinked; a
// chain deeper than PATH_MAX goes under a descriptor limit that leaves it
// three descriptors.
//
// Each row makes, in a scratch directory of its own: place/, where the
// directory is made; outside/, which must come through unchanged; and the
// row's tree in the made directory. Listings name the made directory @made
// and the scratch directory @root. outside/ holds a directory named as the
// made one, @made, so that a remover that goes by name shows it.

#include "descriptors.hpp"
#include "failures.hpp"
#include "removal.hpp"
#include "suite.hpp"
#include "words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace removal = harness::removal;

// Replaces each from in text with to.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A scratch directory and what a row makes in it.
struct Tree {
    static constexpr int kDescriptors = 2 * harness::Fd::kDescriptors; // the place and made

    harness::TempDir scratch;
    std::optional<removal::Place> place;
    std::optional<removal::Made> made;
    std::string made_name; // as made_in made it, whatever made->name says later
    bool changed = false;  // by a row's as_entered, which changes it once

    std::string at(const std::string &relative) const
    {
        return scratch.path() + "/" + replaced(relative, "@made", made_name);
    }
    // The path of the directory made, as it was made.
    std::string made_path() const { return at("place/@made"); }
};

// The name of each level of a chain.
std::string chain_level()
{
    return std::string(100, 'd');
}

// path, with the scratch directory as @root, the made one as @made, and a
// chain's level as d*100.
std::string named(const Tree &tree, const std::string &path)
{
    return replaced(replaced(replaced(path, tree.scratch.path(), "@root"), tree.made_name, "@made"),
                    chain_level(), "d*100");
}

// What is under dir, one line for each entry, sorted, with paths from
// dir and the names of tree's made and scratch directories as @made and
// @root, a chain's level as d*100: "d/" for a directory, "f = bytes" for a file, "l -> target" for
// a symbolic link, never followed. Below depth 8 it lists no more, so that a chain left deeper than
// PATH_MAX is listed too.
std::vector<std::string> listing(const Tree &tree, const std::string &dir,
                                 const std::string &except = "")
{
    std::vector<std::string> lines;
    if (!fs::exists(fs::symlink_status(dir))) {
        return {"(" + named(tree, dir) + " is gone)"};
    }
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().string();
        std::string name = named(tree, path.substr(dir.size() + 1));
        if (!except.empty() && (name == except || name.rfind(except + "/", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) {
            name += " -> " + named(tree, fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            name += "/";
            if (it.depth() >= 8) {
                name += " (and what it holds)";
                it.disable_recursion_pending();
            }
        } else {
            name += " = " + harness::read_file(path);
        }
        lines.push_back(name);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The names in dir, sorted.
std::vector<std::string> listing_of(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string lines(const std::vector<std::string> &listed)
{
    std::string text;
    for (const std::string &line : listed) {
        text += "  " + line + "\n";
    }
    return text.empty() ? "  (nothing)\n" : text;
}

// Files, an empty directory, and directories three deep.
void plain_tree(Tree &tree)
{
    harness::write_file(tree.at("place/@made/file"), "ours");
    fs::create_directory(tree.at("place/@made/empty"));
    fs::create_directories(tree.at("place/@made/a/b/c"));
    fs::create_directory(tree.at("place/@made/a/b/deeper"));
    harness::write_file(tree.at("place/@made/a/file"), "ours");
    harness::write_file(tree.at("place/@made/a/b/c/file"), "ours");
}

// The plain tree, with links to directories and files outside it.
void links_out(Tree &tree)
{
    plain_tree(tree);
    fs::create_directory_symlink(tree.at("outside"), tree.at("place/@made/to_outside"));
    fs::create_directory_symlink(tree.at("outside/@made"), tree.at("place/@made/a/to_the_decoy"));
    fs::create_directory_symlink("../../../../outside/kept",
                                 tree.at("place/@made/a/b/to_kept_relative"));
    fs::create_symlink(tree.at("outside/sentinel"), tree.at("place/@made/a/b/c/to_sentinel"));
}

// A chain of directories, each named with 100 characters and holding a
// file, deeper than PATH_MAX from the scratch directory. Made through
// descriptors, since no path reaches its deepest levels.
void deep_chain(Tree &tree)
{
    constexpr int kLevels = 45;
    const std::string name = chain_level();
    harness::Fd cur(fcntl(tree.made->fd.get(), F_DUPFD_CLOEXEC, 0));
    for (int level = 0; level < kLevels && cur.is_open(); ++level) {
        if (mkdirat(cur.get(), name.c_str(), 0700) == -1) {
            throw harness::SuiteError(errno, "mkdirat at level " + std::to_string(level));
        }
        const harness::Fd file(
            openat(cur.get(), "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.is_open()) {
            throw harness::SuiteError(errno, "openat a file at level " + std::to_string(level));
        }
        cur.reset(openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!cur.is_open()) {
        throw harness::SuiteError(errno, "openat in the chain");
    }
    ASSERT_GT(tree.made_path().size() + (name.size() + 1) * kLevels, std::size_t{PATH_MAX});
}

// The lowest soft descriptor limit below which free numbers are free for
// the remover's own descriptors.
int limit_leaving(int free)
{
    for (int soft = free;; ++soft) {
        if (harness::free_below(soft, free) >= free) {
            return soft;
        }
    }
}

struct RemovalCase {
    const char *name;
    std::function<void(Tree &)> fill;
    // What happens to the tree once it is filled, and outside's listing
    // taken, before it is removed; or while it is removed, as the remover
    // enters each directory, given the directory's path in @made.
    std::function<void(Tree &)> before = [](Tree &) {};
    std::function<void(Tree &, const std::string &)> as_entered{};
    bool through_a_link = false; // the place is opened by a link, way, to it
    int free_descriptors = 0;    // where not 0, all that the remover may open
    // What is left in the scratch directory, outside/ aside.
    std::vector<std::string> leaves = {"place/"};
    std::string says{}; // words of what remove says it left; "": nothing
};

void PrintTo(const RemovalCase &c, std::ostream *os)
{
    *os << c.name;
}

class Removal : public suite::TableTest<RemovalCase> {
  public:
    Removal() : TableTest(Tree::kDescriptors, suite::Starts::Nothing) {}
};

// Makes the row's place, its directory and outside/ in tree's scratch
// directory, and fills the directory.
void make(Tree &tree, const RemovalCase &c)
{
    fs::create_directory(tree.at("place"));
    if (c.through_a_link) {
        fs::create_directory_symlink(tree.at("place"), tree.at("way"));
    }
    tree.place = removal::open_place(tree.at(c.through_a_link ? "way" : "place"));
    tree.made = removal::make_in(tree.place->fd.get(), "removal-test.");
    tree.made_name = tree.made->name;
    fs::create_directories(tree.at("outside/kept"));
    harness::write_file(tree.at("outside/sentinel"), "the outside's own");
    harness::write_file(tree.at("outside/kept/file"), "the outside's own");
    fs::create_directory(tree.at("outside/@made"));
    harness::write_file(tree.at("outside/@made/decoy"), "the outside's own");
    c.fill(tree);
}

// Whether what remove said is what the row expects.
testing::AssertionResult says_as_expected(const Tree &tree, const std::string &said,
                                          const RemovalCase &c)
{
    if (c.says.empty()
            ? said.empty()
            : replaced(said, tree.made_name, "@made").find(c.says) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "it should say " << (c.says.empty() ? "it left nothing" : c.says);
}

TEST_P(Removal, TakesAwayWhatWasMadeAndNothingElse)
{
    const RemovalCase &c = GetParam();
    Tree tree;
    make(tree, c);
    const std::vector<std::string> outside = listing(tree, tree.at("outside"));
    c.before(tree);

    std::string said;
    {
        std::optional<harness::SoftDescriptorLimit> lowered;
        if (c.free_descriptors != 0) {
            lowered.emplace(limit_leaving(c.free_descriptors));
        }
        said = c.as_entered
                   ? removal::remove(tree.place->fd.get(), *tree.made,
                                     [&](const std::string &path) { c.as_entered(tree, path); })
                   : removal::remove(tree.place->fd.get(), *tree.made);
    }

    const std::string removed = "remove of " + tree.made_name + " in " + tree.place->path +
                                ", given the name " + harness::shell_word(tree.made->name) +
                                ", said " + harness::quoted(said);
    EXPECT_EQ(listing(tree, tree.at("outside")), outside)
        << removed << "\nand changed what is outside; it held:\n"
        << lines(outside) << "and holds:\n"
        << lines(listing(tree, tree.at("outside")));
    EXPECT_EQ(listing(tree, tree.scratch.path(), "outside"), c.leaves)
        << removed << "\nand should leave:\n"
        << lines(c.leaves) << "but leaves:\n"
        << lines(listing(tree, tree.scratch.path(), "outside"));
    EXPECT_TRUE(says_as_expected(tree, said, c)) << removed;
}

INSTANTIATE_TEST_SUITE_P(
    EachTree, Removal, testing::ValuesIn(suite::rows<RemovalCase>([] {
        return std::vector<RemovalCase>{
            RemovalCase{.name = "plain_tree_all_gone", .fill = plain_tree},
            RemovalCase{.name = "links_out_of_the_tree_unlinked_not_followed", .fill = links_out},
            RemovalCase{.name = "its_name_swapped_for_a_link_to_outside",
                        .fill = links_out,
                        .before =
                            [](Tree &tree) {
                                fs::rename(tree.made_path(), tree.at("place/@made.moved"));
                                fs::create_directory_symlink(tree.at("outside"), tree.made_path());
                            },
                        .leaves = {"place/", "place/@made -> @root/outside"}},
            RemovalCase{.name = "its_name_swapped_for_another_directory",
                        .fill = plain_tree,
                        .before =
                            [](Tree &tree) {
                                fs::rename(tree.made_path(), tree.at("place/@made.moved"));
                                fs::create_directory(tree.made_path());
                                harness::write_file(tree.at("place/@made/theirs"), "theirs");
                            },
                        .leaves = {"place/", "place/@made/", "place/@made/theirs = theirs"}},
            RemovalCase{.name = "the_link_to_its_place_repointed_to_outside",
                        .fill = links_out,
                        .before =
                            [](Tree &tree) {
                                fs::remove(tree.at("way"));
                                fs::create_directory_symlink(tree.at("outside"), tree.at("way"));
                            },
                        .through_a_link = true,
                        .leaves = {"place/", "way -> @root/outside"}},
            RemovalCase{.name = "named_as_a_sibling",
                        .fill = plain_tree,
                        .before =
                            [](Tree &tree) {
                                fs::create_directory(tree.at("place/sibling"));
                                harness::write_file(tree.at("place/sibling/file"), "theirs");
                                tree.made->name = "sibling";
                            },
                        .leaves = {"place/", "place/sibling/", "place/sibling/file = theirs"}},
            RemovalCase{.name = "named_as_a_path_to_outside",
                        .fill = plain_tree,
                        .before = [](Tree &tree) { tree.made->name = "../outside"; }},
            RemovalCase{
                .name = "a_directory_moved_out_before_stays",
                .fill = plain_tree,
                .before =
                    [](Tree &tree) { fs::rename(tree.at("place/@made/a"), tree.at("moved")); },
                .leaves = {"moved/", "moved/b/", "moved/b/c/", "moved/b/c/file = ours",
                           "moved/b/deeper/", "moved/file = ours", "place/"}},
            RemovalCase{.name = "a_directory_moved_out_as_it_is_emptied_left_there_empty",
                        .fill = links_out,
                        .as_entered =
                            [](Tree &tree, const std::string &path) {
                                if (path == "a/b" && !tree.changed) {
                                    tree.changed = true;
                                    fs::rename(tree.at("place/@made/a/b"), tree.at("moved"));
                                    fs::create_directory_symlink(tree.at("outside"),
                                                                 tree.at("place/@made/a/b"));
                                }
                            },
                        .leaves = {"moved/", "place/"},
                        .says = "@made/a/b was moved out of the tree while it was emptied"},
            RemovalCase{.name = "a_directory_renamed_within_as_it_is_emptied_all_gone",
                        .fill = links_out,
                        .as_entered =
                            [](Tree &tree, const std::string &path) {
                                if (path == "a/b" && !tree.changed) {
                                    tree.changed = true;
                                    fs::rename(tree.at("place/@made/a/b"),
                                               tree.at("place/@made/a/renamed"));
                                    fs::create_directory_symlink(tree.at("outside"),
                                                                 tree.at("place/@made/a/b"));
                                }
                            }},
            RemovalCase{.name = "moved_out_of_its_place_left_there_empty",
                        .fill = links_out,
                        .before = [](Tree &tree) { fs::rename(tree.made_path(), tree.at("far")); },
                        .leaves = {"far/", "place/"},
                        .says = "@made was moved out of its place's reach"},
            RemovalCase{
                .name = "no_descriptor_to_read_it_left_naming_the_call",
                .fill =
                    [](Tree &tree) { harness::write_file(tree.at("place/@made/file"), "ours"); },
                .free_descriptors = 1,
                .leaves = {"place/", "place/@made/", "place/@made/file = ours"},
                .says =
                    "@made was left: fcntl F_DUPFD_CLOEXEC: " + std::string(std::strerror(EMFILE))},
            RemovalCase{.name = "a_chain_deeper_than_path_max_with_three_descriptors",
                        .fill = deep_chain,
                        .free_descriptors = 3}};
    })),
    suite::case_name<RemovalCase>);

// Where a row opens its place, in a scratch directory that holds a
// directory, dir, a link to it, link, and a file, file.
struct PlaceCase {
    const char *name;
    const char *place;
    int refused = 0; // where not 0, the error that open_place fails with
};

void PrintTo(const PlaceCase &c, std::ostream *os)
{
    *os << c.name;
}

class Making : public suite::TableTest<PlaceCase> {
  public:
    Making() : TableTest(3 * harness::Fd::kDescriptors, suite::Starts::Nothing) {}
};

// Whether name is prefix and six letters and digits.
bool is_named_for(const std::string &name, const std::string &prefix)
{
    return name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char x) {
                           return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') ||
                                  (x >= '0' && x <= '9');
                       });
}

// A mode in octal, such as "700".
std::string octal(fs::perms mode)
{
    std::ostringstream text;
    text << std::oct << static_cast<unsigned>(mode);
    return text.str();
}

// Whether open_place refuses path with error, naming the open, the path
// and why.
testing::AssertionResult is_refused(const std::string &path, int error)
{
    try {
        (void)removal::open_place(path);
        return testing::AssertionFailure()
               << "open_place opened " << path << ", which it should refuse with "
               << std::strerror(error);
    } catch (const harness::SuiteError &e) {
        const std::string said = e.what();
        if (e.code().value() != error ||
            said.find("open " + path + ": " + std::strerror(error)) == std::string::npos) {
            return testing::AssertionFailure() << said << "\ndoes not name the open of " << path
                                               << " and " << std::strerror(error);
        }
        return testing::AssertionSuccess();
    }
}

// Whether made is what make_in promises, in dir: a directory named for
// prefix, of mode 0700 and empty, the one that it holds.
testing::AssertionResult is_made_as_promised(const removal::Made &made, const std::string &dir,
                                             const std::string &prefix)
{
    const std::string path = dir + "/" + made.name;
    std::string wrong;
    if (!is_named_for(made.name, prefix)) {
        wrong = "is not named " + prefix + " and six letters and digits";
    } else if (fs::symlink_status(path).type() != fs::file_type::directory) {
        wrong = "is no directory";
    } else if (const std::string mode = octal(fs::status(path).permissions()); mode != "700") {
        wrong = "has mode " + mode + ", not 700";
    } else if (!fs::is_empty(path)) {
        wrong = "is not empty";
    } else if (removal::open_place(path).identity != made.identity) {
        wrong = "is not the directory that make_in holds";
    }
    if (wrong.empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << harness::shell_word(path) << " " << wrong;
}

// Whether place is path, opened as the directory dir that it names.
testing::AssertionResult is_opened_as(const removal::Place &place, const std::string &path,
                                      const std::string &dir)
{
    if (place.path != path || place.identity != removal::open_place(dir).identity) {
        return testing::AssertionFailure() << "open_place " << path << " did not open " << dir
                                           << ", which it names, but " << place.path;
    }
    return testing::AssertionSuccess();
}

TEST_P(Making, MakesItsOwnDirectoriesInThePlaceItOpened)
{
    const PlaceCase &c = GetParam();
    const harness::TempDir scratch;
    fs::create_directory(scratch.file("dir"));
    fs::create_directory_symlink(scratch.file("dir"), scratch.file("link"));
    harness::write_file(scratch.file("file"), "");
    const std::string path = scratch.file(c.place);
    if (c.refused != 0) {
        EXPECT_TRUE(is_refused(path, c.refused));
        return;
    }
    const removal::Place place = removal::open_place(path);
    EXPECT_TRUE(is_opened_as(place, path, scratch.file("dir")));
    const removal::Made made = removal::make_in(place.fd.get(), "p.");
    const removal::Made other = removal::make_in(place.fd.get(), "p.");
    EXPECT_TRUE(is_made_as_promised(made, scratch.file("dir"), "p."));
    EXPECT_TRUE(is_made_as_promised(other, scratch.file("dir"), "p.") && other.name != made.name)
        << "the second, " << other.name << ", was made after " << made.name;
    const std::string said =
        removal::remove(place.fd.get(), made) + removal::remove(place.fd.get(), other);
    EXPECT_TRUE(said.empty() && fs::is_empty(scratch.file("dir")))
        << "what was made was not removed: " << harness::quoted(said);
}

INSTANTIATE_TEST_SUITE_P(EachPlace, Making, testing::ValuesIn(suite::rows<PlaceCase>([] {
                             return std::vector<PlaceCase>{
                                 PlaceCase{.name = "a_directory", .place = "dir"},
                                 PlaceCase{.name = "a_link_to_one", .place = "link"},
                                 PlaceCase{.name = "not_there", .place = "none", .refused = ENOENT},
                                 PlaceCase{.name = "a_file", .place = "file", .refused = ENOTDIR}};
                         })),
                         suite::case_name<PlaceCase>);

// What make_in can't hold for want of descriptors, under a soft limit that
// leaves it free ones alone.
struct ShortageCase {
    const char *name;
    int free_descriptors;
    const char *step; // the words that its error starts with, the name aside
};

void PrintTo(const ShortageCase &c, std::ostream *os)
{
    *os << c.name;
}

class MakingWithoutRoom : public suite::TableTest<ShortageCase> {
  public:
    MakingWithoutRoom() : TableTest(harness::Fd::kDescriptors, suite::Starts::Nothing) {}
};

TEST_P(MakingWithoutRoom, FailsWithEmfileAndLeavesNothing)
{
    const ShortageCase &c = GetParam();
    const harness::TempDir scratch;
    const removal::Place place = removal::open_place(scratch.path());
    std::string said = "make_in made a directory";
    int error = 0;
    // UBSan checks a SuiteError's type the first time with a pipe of its
    // own, which the lowered limit would refuse: so it checks it here.
    (void)harness::SuiteError(EMFILE, "make_in").code();
    {
        const harness::SoftDescriptorLimit lowered(limit_leaving(c.free_descriptors));
        try {
            (void)removal::make_in(place.fd.get(), "p.");
        } catch (const harness::SuiteError &e) {
            said = e.what();
            error = e.code().value();
        }
    }
    EXPECT_TRUE(error == EMFILE && said.find(c.step) != std::string::npos)
        << "make_in with " << c.free_descriptors << " descriptors free should fail with EMFILE, "
        << "naming " << c.step << ", but said " << harness::quoted(said);
    EXPECT_TRUE(fs::is_empty(scratch.path())) << "make_in, which said " << harness::quoted(said)
                                              << ", left in " << scratch.path() << ":\n"
                                              << lines(listing_of(scratch.path()));
}

INSTANTIATE_TEST_SUITE_P(
    EachShortage, MakingWithoutRoom, testing::ValuesIn(suite::rows<ShortageCase>([] {
        return std::vector<ShortageCase>{
            ShortageCase{.name = "none_to_open_it", .free_descriptors = 0, .step = "openat p."},
            ShortageCase{.name = "none_to_read_it", .free_descriptors = 1, .step = "reading p."}};
    })),
    suite::case_name<ShortageCase>);

} // namespace
