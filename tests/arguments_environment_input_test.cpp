// SPDX-License-Identifier: MIT
// What the program is given changes nothing: its arguments, the name it is
// started under, its environment and its standard input.

#include "probes.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using suite::succeeds;

// --- Arguments ------------------------------------------------------------

struct ArgsCase {
    const char *name;
    std::vector<std::string> args{};
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::string> numbered(const std::string &stem, int count)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back(stem + std::to_string(i));
    }
    return out;
}

class Arguments : public suite::TableTest<ArgsCase> {};

TEST_P(Arguments, ChangeNothing)
{
    harness::Launch launch;
    launch.args = GetParam().args;
    SKIP_IF(probes::why_no_room_for_arguments(launch));
    EXPECT_ENDS_AS(suite::run_goodrecord(launch), succeeds());
}

INSTANTIATE_TEST_SUITE_P(
    AnyNumberAndText, Arguments, testing::ValuesIn(suite::rows<ArgsCase>([] {
        return std::vector<ArgsCase>{
            ArgsCase{.name = "none"}, ArgsCase{.name = "one_word", .args = {"size"}},
            // Each common option alone, as a user would try it.
            ArgsCase{.name = "help_alone", .args = {"--help"}},
            ArgsCase{.name = "h_alone", .args = {"-h"}},
            ArgsCase{.name = "question_mark_alone", .args = {"-?"}},
            ArgsCase{.name = "version_alone", .args = {"--version"}},
            ArgsCase{.name = "capital_v_alone", .args = {"-V"}},
            ArgsCase{.name = "v_alone", .args = {"-v"}},
            ArgsCase{.name = "option_like", .args = {"--help", "--version", "-h", "-v", "--", "-"}},
            ArgsCase{.name = "empty_strings", .args = {"", "", ""}},
            ArgsCase{.name = "non_utf8_bytes", .args = {"\xff\xfe", "\xc3\x28", "\x80", "caf\xe9"}},
            ArgsCase{.name = "format_directives", .args = {"%d", "%s%s%s%s%n", "%zu", "%1$s"}},
            ArgsCase{.name = "shell_metacharacters",
                     .args = {"$(false)", "; exit 3", "`false`", "a\nb"}},
            ArgsCase{.name = "one_long_argument", .args = {std::string(100000, 'x')}},
            ArgsCase{.name = "ten_thousand_arguments", .args = numbered("arg", 10000)}};
    })),
    suite::case_name<ArgsCase>);

// --- The name it is started under ---------------------------------------------

// A symlink, exec -a or a packager's rename start the program under another
// name than goodrecord; a program that looked at its argv[0] would change.
struct NameCase {
    const char *name;
    std::optional<std::string> argv0{}; // unset: the path it is started by
    const char *link = nullptr;         // a symlink to the program, of this name, to start
    std::vector<probes::Feature> needs{};
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProgramName : public suite::TableTest<NameCase> {};

TEST_P(ProgramName, ChangesNothing)
{
    const NameCase &c = GetParam();
    SKIP_IF(probes::why_missing(c.needs));
    const harness::TempDir dir(config::kScratchDir);
    std::string program = suite::kProgram;
    if (c.link != nullptr) {
        program = dir.file(c.link);
        std::filesystem::create_symlink(suite::kProgram, program);
    }
    harness::Launch launch;
    launch.name = c.argv0;
    EXPECT_ENDS_AS(suite::run_on_target(program, launch), succeeds());
}

INSTANTIATE_TEST_SUITE_P(
    AnyName, ProgramName, testing::ValuesIn(suite::rows<NameCase>([] {
        return std::vector<NameCase>{
            NameCase{.name = "symlink_with_another_name", .link = "record-size"},
            NameCase{.name = "argv0_another_word",
                     .argv0 = "size",
                     .needs = {probes::Feature::ChosenArgv0}},
            NameCase{.name = "argv0_empty", .argv0 = "", .needs = {probes::Feature::ChosenArgv0}}};
    })),
    suite::case_name<NameCase>);

// --- Environment ------------------------------------------------------------

struct EnvCase {
    const char *name;
    std::optional<std::vector<std::string>> env;
};

void PrintTo(const EnvCase &c, std::ostream *os)
{
    *os << c.name;
}

class Environment : public suite::TableTest<EnvCase> {};

TEST_P(Environment, ChangesNothing)
{
    harness::Launch launch;
    launch.env = GetParam().env;
    EXPECT_ENDS_AS(suite::run_goodrecord(launch), succeeds());
}

INSTANTIATE_TEST_SUITE_P(
    AnyContent, Environment, testing::ValuesIn(suite::rows<EnvCase>([] {
        return std::vector<EnvCase>{
            EnvCase{.name = "inherited_from_the_tests", .env = std::nullopt},
            EnvCase{.name = "empty", .env = std::vector<std::string>{}},
            // Locales that group digits or use other numerals must not reach the number.
            EnvCase{.name = "grouping_locales",
                    .env = std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=en_US.UTF-8",
                                                    "LC_NUMERIC=fa_IR.UTF-8", "LANGUAGE=de"}},
            EnvCase{.name = "posix_and_tool_variables",
                    .env = std::vector<std::string>{"POSIXLY_CORRECT=1", "COLUMNS=1", "TERM=dumb",
                                                    "GOODRECORD=0"}}};
    })),
    suite::case_name<EnvCase>);

// --- Standard input ---------------------------------------------------------

enum class Input { Closed, DevNull, EmptyPipe, SilentPipe, PipeWithData };

// A standard input of one kind, and what it still holds after the run.
class InputSource {
  public:
    explicit InputSource(Input kind)
    {
        switch (kind) {
        case Input::Closed:
            fd_ = harness::kClosed;
            return;
        case Input::DevNull:
            fd_ = harness::kDevNull;
            return;
        case Input::PipeWithData:
            pending_ = "input nobody should consume\n";
            if (write(pipe_.write.get(), pending_.data(), pending_.size()) !=
                static_cast<ssize_t>(pending_.size())) {
                ADD_FAILURE() << "could not fill the input pipe";
            }
            [[fallthrough]];
        case Input::EmptyPipe:
            pipe_.write.reset();
            break;
        case Input::SilentPipe: // its writer stays open and says nothing
            break;
        }
        fd_ = pipe_.read.get();
    }
    int fd() const { return fd_; }
    // What was put in it, which nobody should have consumed.
    const std::string &pending() const { return pending_; }

    // What is left to read, without waiting for a writer that stays silent.
    std::string left_unread() const
    {
        if (fd_ != pipe_.read.get()) {
            return "";
        }
        harness::set_nonblocking(fd_);
        std::string left(pending_.size() + 1, '\0');
        const ssize_t n = read(fd_, left.data(), left.size());
        left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return left;
    }

  private:
    harness::Pipe pipe_;
    std::string pending_;
    int fd_ = harness::kDevNull;
};

struct InputCase {
    const char *name;
    Input input;
};

void PrintTo(const InputCase &c, std::ostream *os)
{
    *os << c.name;
}

class StandardInput : public suite::TableTest<InputCase> {
  public:
    StandardInput() : TableTest(harness::Pipe::kDescriptors) {}
};

// The program must neither read nor wait on its input: a pipe whose writer
// stays open and silent would hang a reader until the deadline.
TEST_P(StandardInput, IsNeitherReadNorWaitedOn)
{
    const InputSource input(GetParam().input);
    harness::Launch launch;
    launch.in = input.fd();
    EXPECT_ENDS_AS(suite::run_goodrecord(launch), succeeds());
    EXPECT_EQ(input.left_unread(), input.pending())
        << "the program consumed bytes of its standard input";
}

INSTANTIATE_TEST_SUITE_P(AnyState, StandardInput, testing::ValuesIn(suite::rows<InputCase>([] {
                             return std::vector<InputCase>{
                                 InputCase{.name = "closed", .input = Input::Closed},
                                 InputCase{.name = "dev_null", .input = Input::DevNull},
                                 InputCase{.name = "empty_pipe", .input = Input::EmptyPipe},
                                 InputCase{.name = "pipe_that_never_delivers",
                                           .input = Input::SilentPipe},
                                 InputCase{.name = "pipe_with_data_left_unread",
                                           .input = Input::PipeWithData}};
                         })),
                         suite::case_name<InputCase>);

} // namespace
