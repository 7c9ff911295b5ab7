// SPDX-License-Identifier: MIT
// The program consults nothing: traced, it makes an empty program's calls
// and only its write and close besides; and it imports only what an empty
// program and its own calls need.

#include "imports.hpp"
#include "probes.hpp"
#include "suite.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace {

class ConsultsNothing : public suite::Test {
  public:
    ConsultsNothing() : suite::Test(trace::kRunDescriptors) {}
};

using probes::Feature;

// A call as two traces are compared: its name, and its first argument where
// that is a number (a descriptor, an exit status). Addresses, sizes and paths
// may differ from one program to another.
std::string call_key(const trace::Call &call)
{
    const std::string first = call.args.substr(0, call.args.find_first_of(",)"));
    const bool number =
        !first.empty() && first.find_first_not_of("0123456789") == std::string::npos;
    return number ? call.name + " " + first : call.name;
}

std::vector<std::string> call_keys(const std::string &log)
{
    std::vector<std::string> keys;
    for (const trace::Call &call : trace::parse(log)) {
        keys.push_back(call_key(call));
    }
    return keys;
}

// Whether calls are base with extra inserted, whole and in order, at one place.
bool is_base_with(const std::vector<std::string> &calls, const std::vector<std::string> &base,
                  const std::vector<std::string> &extra)
{
    for (std::size_t at = 0; at <= base.size(); ++at) {
        std::vector<std::string> expected(base.begin(),
                                          base.begin() + static_cast<std::ptrdiff_t>(at));
        expected.insert(expected.end(), extra.begin(), extra.end());
        expected.insert(expected.end(), base.begin() + static_cast<std::ptrdiff_t>(at), base.end());
        if (calls == expected) {
            return true;
        }
    }
    return false;
}

std::string one_a_line(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += "  " + line + "\n";
    }
    return text;
}

// What libc, the loader, a sanitizer's runtime or a preload do at start and
// exit is whatever an empty program built the same way does, traced the same
// way in the same environment; beyond it, the program may only write and
// close its output. With the locale variables naming an installed locale, a
// program that loaded it would be seen opening its files.
TEST_F(ConsultsNothing, TracedRunAddsOnlyTheWriteAndTheClose)
{
    SKIP_IF(probes::why_missing({Feature::Tracing, Feature::ComparableTraces}));
    const std::vector<std::string> locale{"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "LC_NUMERIC=C.UTF-8"};
    const trace::Traced empty = trace::run_traced(suite::kEmptyProgram, {}, {}, locale);
    ASSERT_ENDS_AS(empty.run, outcome::exits_silently_with(0));
    const trace::Traced traced = trace::run_traced(suite::kProgram, {}, {}, locale);
    EXPECT_ENDS_AS(traced.run, suite::succeeds());

    const std::string &log = traced.log;
    const std::vector<std::string> base = call_keys(empty.log);
    const std::vector<std::string> calls = call_keys(log);
    EXPECT_TRUE(is_base_with(calls, base, {"write 1", "close 1"}))
        << "the program should make an empty program's calls and, beyond them, only a write and "
           "a close of standard output.\nThe empty program made:\n"
        << one_a_line(base) << "The program made:\n"
        << one_a_line(calls) << "strace saw:\n"
        << log;
}

// Whatever libc, the C++ runtime and the compiler make every program built
// this way import, the empty program imports too; beyond that, the program
// may import only what the allowed list names. Anything else is a way to
// consult what it must not (getenv found through dlsym, a raw syscall()),
// or a new call that the list, and its review, must take in first.
TEST_F(ConsultsNothing, ImportsOnlyWhatAnEmptyProgramAndItsOwnCallsNeed)
{
    SKIP_IF(probes::why_missing(Feature::ImportList));
    const std::set<std::string> imported = imports::of(suite::kProgram);
    ASSERT_TRUE(imported.contains("write"))
        << "nm's list lacks write, which the program calls, so it was misread";
    const std::set<std::string> base = imports::of(suite::kEmptyProgram);
    const std::set<std::string> allowed = imports::listed_in(config::kAllowedImports);
    ASSERT_FALSE(allowed.empty()) << "no names in " << config::kAllowedImports;

    std::string unexplained;
    for (const std::string &name : imported) {
        if (!base.contains(name) && !allowed.contains(name)) {
            unexplained += " " + name;
        }
    }
    EXPECT_EQ(unexplained, "")
        << "the program imports what an empty program built the same way does not, and what "
        << config::kAllowedImports << " does not allow; if main.cpp now calls it on purpose, "
        << "add it there with the reason";
}

} // namespace
