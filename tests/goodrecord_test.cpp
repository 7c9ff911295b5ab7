// SPDX-License-Identifier: MIT
// Behaviour of goodrecord as a caller sees it: the bytes it leaves on its
// standard output and error, and how it ends.

#include "config.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

void expect_success(const harness::Result &r)
{
    EXPECT_EQ(r.err, "") << "standard error should stay empty";
    EXPECT_TRUE(r.exited && r.status == 0) << "expected status 0, but it " << r.describe();
}

void expect_line_and_success(const harness::Result &r)
{
    EXPECT_EQ(r.out, kLine) << "standard output is not the one expected line";
    expect_success(r);
}

// Status 1, and standard error holding exactly err (the message, or nothing
// where standard error was closed).
void expect_reported_failure(const harness::Result &r, const std::string &err)
{
    EXPECT_TRUE(r.exited && r.status == 1) << "expected status 1, but it " << r.describe();
    EXPECT_EQ(r.err, err) << "standard error should name the error once";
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
        expect_success(run_goodrecord(launch));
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

// --- Standard output: full and non-blocking -----------------------------------

// A parent may leave O_NONBLOCK on the output it shares with the program; when
// that output is full, a write fails with EAGAIN until the reader drains it.
enum class Output { Pipe, PseudoTerminal, UnixSocket, DevTty };

struct FullCase {
    const char *name;
    Output output;
};

void PrintTo(const FullCase &c, std::ostream *os)
{
    *os << c.name;
}

// Long beside the CPU time of an ordinary run, even under qemu or a sanitizer,
// so that a program that spins instead of waiting uses most of it.
constexpr auto kDrainDelay = std::chrono::milliseconds(800);
constexpr auto kCpuAllowed = kDrainDelay / 4;

// Writes until fd refuses more. Some outputs free room a moment after
// refusing (a terminal passes bytes on in the background), so it tries again
// after a pause until a round adds nothing.
std::size_t fill(int fd)
{
    std::size_t filled = 0;
    std::size_t before = 0;
    do {
        before = filled;
        for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
            const std::string bytes(chunk, 'f');
            ssize_t n = 0;
            while ((n = write(fd, bytes.data(), chunk)) > 0) {
                filled += static_cast<std::size_t>(n);
            }
            if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ADD_FAILURE() << "filling the output: " << std::strerror(errno);
                return filled;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (filled != before);
    return filled;
}

class FullOutput : public testing::TestWithParam<FullCase> {};

TEST_P(FullOutput, IsWaitedOutWithoutSpinning)
{
    const Output kind = GetParam().output;
    std::optional<harness::Pipe> pipe;
    std::optional<harness::PseudoTerminal> terminal;
    int write_end = -1;
    int read_end = -1;
    if (kind == Output::PseudoTerminal || kind == Output::DevTty) {
        terminal.emplace();
        write_end = terminal->slave;
        read_end = terminal->master;
    } else {
        pipe.emplace(kind == Output::Pipe ? harness::Transport::Pipe : harness::Transport::Socket);
        write_end = pipe->write;
        read_end = pipe->read;
    }
    const int flags = fcntl(write_end, F_GETFL);
    ASSERT_NE(flags, -1);
    ASSERT_NE(fcntl(write_end, F_SETFL, flags | O_NONBLOCK), -1);
    const std::size_t filled = fill(write_end);
    ASSERT_GT(filled, 0U) << "the output took nothing";

    const std::string expected = std::string(filled, 'f') + kLine;
    std::string drained;
    std::thread reader([&] {
        // Late enough that the program finds the output full; only the CPU
        // it uses meanwhile is judged, not the time it takes.
        std::this_thread::sleep_for(kDrainDelay);
        char buf[4096];
        ssize_t n = 0;
        while (drained.size() < expected.size() && (n = read(read_end, buf, sizeof buf)) != 0) {
            if (n > 0) {
                drained.append(buf, static_cast<std::size_t>(n));
            } else if (errno != EINTR) {
                break; // a terminal's master reads EIO once the slave is closed
            }
        }
    });

    harness::Launch launch;
    if (kind == Output::DevTty) {
        // The case macOS's poll(2) gets wrong: a device it does not support.
        launch.controlling_terminal = terminal->slave_path;
        launch.out = harness::kDevTty;
    } else {
        launch.out = write_end;
    }
    const harness::Result r = run_goodrecord(launch);
    const int flags_after = kind == Output::DevTty ? r.tty_flags : fcntl(write_end, F_GETFL);
    // If the line never comes, the reader sees the end.
    if (terminal) {
        terminal->close_slave();
    } else {
        pipe->close_write();
    }
    reader.join();

    expect_success(r);
    EXPECT_EQ(drained.size(), expected.size()) << "the reader got the wrong number of bytes";
    EXPECT_TRUE(drained == expected) << "the line did not arrive whole after the filler";
    ASSERT_NE(flags_after, -1) << "the flags of the program's output could not be read";
    EXPECT_NE(flags_after & O_NONBLOCK, 0) << "the program cleared O_NONBLOCK, which it shares";
    EXPECT_LT(r.cpu, kCpuAllowed) << "the program used " << r.cpu.count()
                                  << " us of CPU while its output was full: it spun instead "
                                     "of waiting";
}

INSTANTIATE_TEST_SUITE_P(EachKind, FullOutput,
                         testing::Values(FullCase{"pipe", Output::Pipe},
                                         FullCase{"pseudo_terminal", Output::PseudoTerminal},
                                         FullCase{"unix_stream_socket", Output::UnixSocket},
                                         FullCase{"dev_tty_as_controlling_terminal",
                                                  Output::DevTty}),
                         case_name<FullCase>);

// --- Standard output: failures ------------------------------------------------

enum class Sink { Closed, ReadOnlyFile, FullDevice, PipeWithoutReader, SizeLimitedFile };

struct FailureCase {
    const char *name;
    Sink sink;
    std::vector<int> ignored_signals; // at start; all others default
    bool stderr_closed;
    int expected_errno;         // named on standard error, with status 1
    int expected_signal;        // instead: the process is killed by it, silently
    std::size_t size_limit = 0; // for a size-limited file: RLIMIT_FSIZE
    std::size_t bytes_kept = 0; // for a size-limited file: what stays in it
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class OutputFailure : public testing::TestWithParam<FailureCase> {};

// A write that fails is reported once on standard error and ends with status
// 1; a signal that the failure raises, at its default, ends the process silently.
TEST_P(OutputFailure, IsReportedNotHidden)
{
    const FailureCase &c = GetParam();
    const harness::TempDir dir;
    const std::string path = dir.file("out");
    harness::Pipe pipe;
    std::optional<harness::Fd> sink;

    harness::Launch launch;
    launch.ignored_signals = c.ignored_signals;
    launch.err = c.stderr_closed ? harness::kClosed : harness::kCapture;
    switch (c.sink) {
    case Sink::Closed:
        launch.out = harness::kClosed;
        break;
    case Sink::ReadOnlyFile:
        std::ofstream(path) << "";
        sink.emplace(harness::open_or_throw(path, O_RDONLY));
        launch.out = sink->get();
        break;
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
    case Sink::SizeLimitedFile:
        sink.emplace(harness::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC));
        launch.out = sink->get();
        launch.file_size_limit = c.size_limit;
        break;
    }

    const harness::Result r = run_goodrecord(launch);
    if (c.expected_signal != 0) {
        EXPECT_TRUE(!r.exited && r.signal == c.expected_signal)
            << "expected death by " << strsignal(c.expected_signal) << ", but it " << r.describe();
        EXPECT_EQ(r.err, "") << "death by a signal should be silent";
    } else {
        expect_reported_failure(r, c.stderr_closed ? "" : write_error(c.expected_errno));
    }
    if (c.sink == Sink::SizeLimitedFile) {
        EXPECT_EQ(harness::read_file(path), kLine.substr(0, c.bytes_kept))
            << "the bytes that fitted under the limit should stay in the file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, OutputFailure,
    testing::Values(
        FailureCase{"closed", Sink::Closed, {}, false, EBADF, 0},
        FailureCase{"read_only_descriptor", Sink::ReadOnlyFile, {}, false, EBADF, 0},
        FailureCase{"full_device", Sink::FullDevice, {}, false, ENOSPC, 0},
        FailureCase{
            "pipe_without_reader_sigpipe_default", Sink::PipeWithoutReader, {}, false, 0, SIGPIPE},
        FailureCase{"pipe_without_reader_sigpipe_ignored",
                    Sink::PipeWithoutReader,
                    {SIGPIPE},
                    false,
                    EPIPE,
                    0},
        // The portable full disk, for systems without /dev/full.
        FailureCase{
            "size_limit_zero_sigxfsz_default", Sink::SizeLimitedFile, {}, false, 0, SIGXFSZ, 0, 0},
        FailureCase{"size_limit_zero_sigxfsz_ignored",
                    Sink::SizeLimitedFile,
                    {SIGXFSZ},
                    false,
                    EFBIG,
                    0,
                    0,
                    0},
        // The limit cuts the first write short; the second meets it.
        FailureCase{"size_limit_mid_line_sigxfsz_default",
                    Sink::SizeLimitedFile,
                    {},
                    false,
                    0,
                    SIGXFSZ,
                    10,
                    10},
        FailureCase{"size_limit_mid_line_sigxfsz_ignored",
                    Sink::SizeLimitedFile,
                    {SIGXFSZ},
                    false,
                    EFBIG,
                    0,
                    10,
                    10},
        FailureCase{"closed_and_standard_error_closed", Sink::Closed, {}, true, EBADF, 0},
        FailureCase{
            "full_device_and_standard_error_closed", Sink::FullDevice, {}, true, ENOSPC, 0}),
    case_name<FailureCase>);

// --- Faults injected into the program's own calls -------------------------------

// What happens inside the program when a call fails in a way that can't be
// arranged from outside: strace makes the call fail or report a chosen result.
struct InjectionCase {
    const char *name;
    std::vector<std::string> faults; // strace options
    bool only_on_output_file;        // limit the faults to calls on the output file
    std::size_t lands_from;          // the file holds the line from this byte; npos: nothing
    int expected_errno;              // 0: status 0, standard error empty
    std::vector<std::string> calls;  // on standard output, in order
};

void PrintTo(const InjectionCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr std::size_t kNothing = std::string::npos;

// The names of the calls on descriptor 1 in an strace -f log, ppoll as poll
// and pselect6 as select (some architectures have only those).
std::vector<std::string> calls_on_standard_output(const std::string &trace)
{
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        line.erase(0, line.find_first_not_of("0123456789 ")); // the pid
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.find("resumed>") != std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, paren);
        const std::string args = line.substr(paren + 1);
        if (name == "ppoll") {
            name = "poll";
        } else if (name == "pselect6") {
            name = "select";
        }
        bool on_fd_1 = args.rfind("1,", 0) == 0 || args.rfind("1)", 0) == 0;
        if (name == "poll") {
            on_fd_1 = args.rfind("[{fd=1,", 0) == 0;
        } else if (name == "select") {
            on_fd_1 = args.rfind("2, NULL, [1],", 0) == 0; // waiting to write, on 1 alone
        }
        if (on_fd_1) {
            calls.push_back(name);
        }
    }
    return calls;
}

class InjectedFault : public testing::TestWithParam<InjectionCase> {};

TEST_P(InjectedFault, IsHandledAsTheCallsRulesSay)
{
    const InjectionCase &c = GetParam();
    if (config::kStrace.empty()) {
        GTEST_SKIP() << "strace was not found when configuring (Debian package strace, Linux "
                        "only); the write loop's faults are not injected";
    }
    const harness::TempDir dir;
    const std::string path = dir.file("out");
    const std::string trace = dir.file("trace");

    // poll is traced too, so that a wait with it shows up among the calls.
    std::vector<std::string> command{config::kStrace,
                                     "-f",
                                     "-qq",
                                     "-o",
                                     trace,
                                     "-e",
                                     "trace=write,close,poll,ppoll,select,pselect6"};
    command.insert(command.end(), c.faults.begin(), c.faults.end());
    if (c.only_on_output_file) {
        command.insert(command.end(), {"-P", path});
    }
    const std::vector<std::string> target = config::on_target(kProgram);
    command.insert(command.end(), target.begin(), target.end());

    harness::Result r;
    {
        const harness::Fd out(harness::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC));
        harness::Launch launch;
        launch.out = out.get();
        // LeakSanitizer can't run under ptrace; the rest of a sanitized
        // build's checks still do. Other builds ignore the variable.
        launch.env = harness::environment_with("ASAN_OPTIONS", "detect_leaks=0");
        r = harness::run(command, launch);
    }

    const std::string expected_file = c.lands_from == kNothing ? "" : kLine.substr(c.lands_from);
    EXPECT_EQ(harness::read_file(path), expected_file) << "the output file holds the wrong bytes";
    if (c.expected_errno == 0) {
        expect_success(r);
    } else {
        expect_reported_failure(r, write_error(c.expected_errno));
    }
    const std::string log = harness::read_file(trace);
    EXPECT_EQ(calls_on_standard_output(log), c.calls)
        << "the calls on standard output differ; strace saw:\n"
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    EachFault, InjectedFault,
    testing::Values(InjectionCase{"none", {}, false, 0, 0, {"write", "close"}},
                    InjectionCase{"write_interrupted",
                                  {"-e", "inject=write:error=EINTR:when=1"},
                                  false,
                                  0,
                                  0,
                                  {"write", "write", "close"}},
                    // The first call takes 10 bytes without writing them, so the file
                    // shows where the second call started.
                    InjectionCase{"write_short",
                                  {"-e", "inject=write:retval=10:when=1"},
                                  false,
                                  10,
                                  0,
                                  {"write", "write", "close"}},
                    InjectionCase{"write_would_block",
                                  {"-e", "inject=write:error=EAGAIN:when=1"},
                                  false,
                                  0,
                                  0,
                                  {"write", "select", "write", "close"}},
                    InjectionCase{"write_would_block_and_wait_interrupted",
                                  {"-e", "inject=write:error=EAGAIN:when=1", "-e",
                                   "inject=select,pselect6:error=EINTR:when=1"},
                                  false,
                                  0,
                                  0,
                                  {"write", "select", "select", "write", "close"}},
                    InjectionCase{"write_would_block_and_wait_fails",
                                  {"-e", "inject=write:error=EAGAIN:when=1", "-e",
                                   "inject=select,pselect6:error=ENOMEM:when=1"},
                                  false,
                                  kNothing,
                                  ENOMEM,
                                  {"write", "select"}},
                    InjectionCase{"write_fails",
                                  {"-e", "inject=write:error=EIO:when=1"},
                                  false,
                                  kNothing,
                                  EIO,
                                  {"write"}},
                    InjectionCase{"write_takes_nothing",
                                  {"-e", "inject=write:retval=0:when=1"},
                                  false,
                                  kNothing,
                                  ENOSPC,
                                  {"write"}},
                    // As NFS or a quota reports a write it could not keep.
                    InjectionCase{"close_fails",
                                  {"-e", "inject=close:error=EDQUOT"},
                                  true,
                                  0,
                                  EDQUOT,
                                  {"write", "close"}}),
    case_name<InjectionCase>);

} // namespace
