// SPDX-License-Identifier: MIT
// Behaviour of goodrecord as a caller sees it: the bytes it leaves on its
// standard output and error, and how it ends.

#include "config.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string kProgram = GOODRECORD_PATH;
const std::string &kLine = config::kLine;

std::string write_error(int code)
{
    return std::string("goodrecord: write error: ") + std::strerror(code) + "\n";
}

harness::Result run_goodrecord(const harness::Launch &launch)
{
    return harness::run(config::on_target(kProgram), launch);
}

// Case tables name their rows, and print them, by their name column.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

void expect_line_and_success(const harness::Result &r)
{
    EXPECT_EQ(r.out, kLine) << "standard output is not the one expected line";
    EXPECT_EQ(r.err, "") << "standard error should stay empty";
    EXPECT_TRUE(r.exited && r.status == 0) << "expected status 0, but it " << r.describe();
}

// --- Arguments ------------------------------------------------------------

struct ArgsCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::string> numbered(const std::string &stem, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(stem + std::to_string(i));
    }
    return out;
}

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, ChangeNothing)
{
    harness::Launch launch;
    launch.args = GetParam().args;
    expect_line_and_success(run_goodrecord(launch));
}

INSTANTIATE_TEST_SUITE_P(
    AnyNumberAndText, Arguments,
    testing::Values(ArgsCase{"none", {}}, ArgsCase{"one_word", {"size"}},
                    ArgsCase{"option_like", {"--help", "--version", "-h", "-v", "--", "-"}},
                    ArgsCase{"empty_strings", {"", "", ""}},
                    ArgsCase{"non_utf8_bytes", {"\xff\xfe", "\xc3\x28", "\x80", "caf\xe9"}},
                    ArgsCase{"format_directives", {"%d", "%s%s%s%s%n", "%zu", "%1$s"}},
                    ArgsCase{"shell_metacharacters", {"$(false)", "; exit 3", "`false`", "a\nb"}},
                    ArgsCase{"one_long_argument", {std::string(100000, 'x')}},
                    ArgsCase{"ten_thousand_arguments", numbered("arg", 10000)}),
    case_name<ArgsCase>);

// --- Environment ------------------------------------------------------------

struct EnvCase {
    const char *name;
    std::optional<std::vector<std::string>> env;
};

void PrintTo(const EnvCase &c, std::ostream *os)
{
    *os << c.name;
}

class Environment : public testing::TestWithParam<EnvCase> {};

TEST_P(Environment, ChangesNothing)
{
    harness::Launch launch;
    launch.env = GetParam().env;
    expect_line_and_success(run_goodrecord(launch));
}

INSTANTIATE_TEST_SUITE_P(
    AnyContent, Environment,
    testing::Values(EnvCase{"inherited_from_the_tests", std::nullopt},
                    EnvCase{"empty", std::vector<std::string>{}},
                    // Locales that group digits or use other numerals must not reach the number.
                    EnvCase{"grouping_locales",
                            std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=en_US.UTF-8",
                                                     "LC_NUMERIC=fa_IR.UTF-8", "LANGUAGE=de"}},
                    EnvCase{"posix_and_tool_variables",
                            std::vector<std::string>{"POSIXLY_CORRECT=1", "COLUMNS=1", "TERM=dumb",
                                                     "GOODRECORD=0"}}),
    case_name<EnvCase>);

// --- Standard input ---------------------------------------------------------

enum class Input { Closed, DevNull, EmptyPipe, SilentPipe, PipeWithData };

struct InputCase {
    const char *name;
    Input input;
};

void PrintTo(const InputCase &c, std::ostream *os)
{
    *os << c.name;
}

class StandardInput : public testing::TestWithParam<InputCase> {};

// The program must neither read nor wait on its input: a pipe whose writer
// stays open and silent would hang a reader until the deadline.
TEST_P(StandardInput, IsNeitherReadNorWaitedOn)
{
    harness::Pipe pipe;
    const std::string pending = "input nobody should consume\n";

    harness::Launch launch;
    switch (GetParam().input) {
    case Input::Closed:
        launch.in = harness::kClosed;
        break;
    case Input::DevNull:
        launch.in = harness::kDevNull;
        break;
    case Input::EmptyPipe:
        pipe.close_write();
        launch.in = pipe.read;
        break;
    case Input::SilentPipe:
        launch.in = pipe.read;
        break;
    case Input::PipeWithData:
        ASSERT_EQ(write(pipe.write, pending.data(), pending.size()),
                  static_cast<ssize_t>(pending.size()));
        pipe.close_write();
        launch.in = pipe.read;
        break;
    }

    const harness::Result r = run_goodrecord(launch);
    expect_line_and_success(r);

    if (GetParam().input == Input::PipeWithData) {
        std::string left(pending.size() + 1, '\0');
        const ssize_t n = read(pipe.read, left.data(), left.size());
        left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(left, pending) << "the program consumed bytes of its standard input";
    }
}

INSTANTIATE_TEST_SUITE_P(
    AnyState, StandardInput,
    testing::Values(InputCase{"closed", Input::Closed}, InputCase{"dev_null", Input::DevNull},
                    InputCase{"empty_pipe", Input::EmptyPipe},
                    InputCase{"pipe_that_never_delivers", Input::SilentPipe},
                    InputCase{"pipe_with_data_left_unread", Input::PipeWithData}),
    case_name<InputCase>);

// --- Standard output: where the line lands ------------------------------------

TEST(StandardOutput, FileHoldsExactlyTheLine)
{
    const harness::TempDir dir;
    const std::string path = dir.file("out");
    {
        const harness::Fd out(harness::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC));
        harness::Launch launch;
        launch.out = out.get();
        const harness::Result r = run_goodrecord(launch);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.exited && r.status == 0) << "it " << r.describe();
    }
    const std::string content = harness::read_file(path);
    EXPECT_EQ(content.size(), 26U) << "file holds " << content.size() << " bytes, not 26";
    EXPECT_EQ(content, kLine);
}

TEST(StandardOutput, AppendedFileKeepsWhatWasThere)
{
    const harness::TempDir dir;
    const std::string path = dir.file("log");
    {
        std::ofstream(path, std::ios::binary) << "earlier line\n";
        const harness::Fd out(harness::open_or_throw(path, O_WRONLY | O_APPEND));
        harness::Launch launch;
        launch.out = out.get();
        const harness::Result r = run_goodrecord(launch);
        EXPECT_TRUE(r.exited && r.status == 0) << "it " << r.describe();
    }
    EXPECT_EQ(harness::read_file(path), "earlier line\n" + kLine);
}

// --- Standard output: failures ------------------------------------------------

enum class Sink { Closed, ReadOnlyFile, FullDevice, PipeWithoutReader };

struct FailureCase {
    const char *name;
    Sink sink;
    bool ignore_sigpipe;
    bool stderr_closed;
    int expected_errno; // 0: death by SIGPIPE is expected instead
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class OutputFailure : public testing::TestWithParam<FailureCase> {};

// A write that fails is reported once on standard error and ends with status
// 1; a broken pipe with SIGPIPE at its default ends the process silently.
TEST_P(OutputFailure, IsReportedNotHidden)
{
    const FailureCase &c = GetParam();
    const harness::TempDir dir;
    harness::Pipe pipe;
    std::optional<harness::Fd> sink;

    harness::Launch launch;
    if (c.ignore_sigpipe) {
        launch.ignored_signals = {SIGPIPE};
    }
    launch.err = c.stderr_closed ? harness::kClosed : harness::kCapture;
    switch (c.sink) {
    case Sink::Closed:
        launch.out = harness::kClosed;
        break;
    case Sink::ReadOnlyFile: {
        const std::string path = dir.file("read-only");
        std::ofstream(path) << "";
        sink.emplace(harness::open_or_throw(path, O_RDONLY));
        launch.out = sink->get();
        break;
    }
    case Sink::FullDevice:
        if (access("/dev/full", W_OK) != 0) {
            GTEST_SKIP() << "this system has no /dev/full";
        }
        sink.emplace(harness::open_or_throw("/dev/full", O_WRONLY));
        launch.out = sink->get();
        break;
    case Sink::PipeWithoutReader:
        pipe.close_read();
        launch.out = pipe.write;
        break;
    }

    const harness::Result r = run_goodrecord(launch);
    if (c.expected_errno == 0) {
        EXPECT_TRUE(!r.exited && r.signal == SIGPIPE)
            << "expected death by SIGPIPE, but it " << r.describe();
        EXPECT_EQ(r.err, "") << "death by SIGPIPE should be silent";
    } else {
        EXPECT_TRUE(r.exited && r.status == 1) << "expected status 1, but it " << r.describe();
        EXPECT_EQ(r.err, c.stderr_closed ? "" : write_error(c.expected_errno))
            << "standard error should name the error once";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, OutputFailure,
    testing::Values(FailureCase{"closed", Sink::Closed, false, false, EBADF},
                    FailureCase{"read_only_descriptor", Sink::ReadOnlyFile, false, false, EBADF},
                    FailureCase{"full_device", Sink::FullDevice, false, false, ENOSPC},
                    FailureCase{"pipe_without_reader_sigpipe_default", Sink::PipeWithoutReader,
                                false, false, 0},
                    FailureCase{"pipe_without_reader_sigpipe_ignored", Sink::PipeWithoutReader,
                                true, false, EPIPE},
                    FailureCase{"closed_and_standard_error_closed", Sink::Closed, false, true,
                                EBADF},
                    FailureCase{"full_device_and_standard_error_closed", Sink::FullDevice, false,
                                true, ENOSPC}),
    case_name<FailureCase>);

} // namespace
