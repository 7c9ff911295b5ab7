// SPDX-License-Identifier: MIT
// Behaviour of goodrecord as a caller sees it: the bytes it leaves on its
// standard output and error, and how it ends.

#include "config.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const std::string kProgram = GOODRECORD_PATH;
const std::string kEmptyProgram = GOODRECORD_EMPTY_PROGRAM_PATH;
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

// --- What the machine offers -------------------------------------------------

// A test that needs what the machine lacks is skipped, and says what a probe
// found. Each probe runs once, and gives "" where the feature is there; a
// feature that is there but misbehaves fails its tests.

std::string failed(const char *call, int error)
{
    return std::string(call) + " failed: " + std::strerror(error);
}

const std::string &why_no_pseudo_terminal()
{
    static const std::string why = [] {
        try {
            const harness::PseudoTerminal probe;
            return std::string();
        } catch (const std::system_error &e) {
            return std::string("no pseudo-terminal can be made here: ") + e.what();
        }
    }();
    return why;
}

const std::string &why_no_dev_tty()
{
    static const std::string why =
        access("/dev/tty", F_OK) == 0 ? "" : failed("access /dev/tty", errno);
    return why;
}

const std::string &why_no_dev_full()
{
    static const std::string why = [] {
        const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd == -1) {
            return failed("open /dev/full", errno);
        }
        close(fd);
        return std::string();
    }();
    return why;
}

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

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, ChangeNothing)
{
    harness::Launch launch;
    launch.args = GetParam().args;
    expect_line_and_success(run_goodrecord(launch));
}

INSTANTIATE_TEST_SUITE_P(
    AnyNumberAndText, Arguments,
    testing::Values(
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
        ArgsCase{.name = "ten_thousand_arguments", .args = numbered("arg", 10000)}),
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
    testing::Values(EnvCase{.name = "inherited_from_the_tests", .env = std::nullopt},
                    EnvCase{.name = "empty", .env = std::vector<std::string>{}},
                    // Locales that group digits or use other numerals must not reach the number.
                    EnvCase{
                        .name = "grouping_locales",
                        .env = std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=en_US.UTF-8",
                                                        "LC_NUMERIC=fa_IR.UTF-8", "LANGUAGE=de"}},
                    EnvCase{.name = "posix_and_tool_variables",
                            .env = std::vector<std::string>{"POSIXLY_CORRECT=1", "COLUMNS=1",
                                                            "TERM=dumb", "GOODRECORD=0"}}),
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
    testing::Values(InputCase{.name = "closed", .input = Input::Closed},
                    InputCase{.name = "dev_null", .input = Input::DevNull},
                    InputCase{.name = "empty_pipe", .input = Input::EmptyPipe},
                    InputCase{.name = "pipe_that_never_delivers", .input = Input::SilentPipe},
                    InputCase{.name = "pipe_with_data_left_unread", .input = Input::PipeWithData}),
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

// --- Standard output and error: full and non-blocking -------------------------

// A parent may leave O_NONBLOCK on the output it shares with the program; when
// that output is full, a write fails with EAGAIN until the reader drains it.
enum class Output { Pipe, PseudoTerminal, UnixSocket, DevTty };

// Which stream is full: standard output, or standard error while standard
// output refuses the line, so that the message has to wait.
enum class Stream { Out, Err };

struct FullCase {
    const char *name;
    Output output;
    Stream stream = Stream::Out;
};

void PrintTo(const FullCase &c, std::ostream *os)
{
    *os << c.name;
}

// Long beside the CPU time of an ordinary run, even under qemu or a sanitizer,
// so that a program that spins instead of waiting uses most of it.
constexpr auto kDrainDelay = std::chrono::milliseconds(800);
constexpr auto kCpuAllowed = kDrainDelay / 4;

// An output of one kind: the program writes to one end, the test reads the other.
class Outlet {
  public:
    explicit Outlet(Output kind)
    {
        if (kind == Output::PseudoTerminal || kind == Output::DevTty) {
            terminal_.emplace();
        } else {
            pipe_.emplace(kind == Output::Pipe ? harness::Transport::Pipe
                                               : harness::Transport::Socket);
        }
    }
    int write_end() const { return terminal_ ? terminal_->slave : pipe_->write; }
    int read_end() const { return terminal_ ? terminal_->master : pipe_->read; }
    const std::string &terminal_path() const { return terminal_->slave_path; }

  private:
    std::optional<harness::Pipe> pipe_;
    std::optional<harness::PseudoTerminal> terminal_;
};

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

// Reads fd until it has given want bytes, it ends or the deadline passes,
// whichever comes first, so that the writer's side can stay open meanwhile:
// at the last close of a terminal's slave, macOS throws away what its master
// has not read. select(2), since macOS's poll(2) does not support devices.
std::string drain(int fd, std::size_t want, std::chrono::steady_clock::time_point deadline)
{
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1000000);
        timeout.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready == -1 && errno != EINTR) {
            ADD_FAILURE() << "waiting to read the output: " << std::strerror(errno);
            break;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break; // the end; a terminal's master reads EIO on Linux once no slave is open
        }
    }
    return got;
}

// The flag belongs to the open file, which the program shares with others.
void expect_still_nonblocking(int fd, const char *when)
{
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_NE(flags, -1) << "the flags of the program's output could not be read " << when;
    EXPECT_NE(flags & O_NONBLOCK, 0)
        << "O_NONBLOCK, which the program shares, was cleared " << when;
}

// Adds O_NONBLOCK to fd's open file; false, with errno, if it can't.
bool set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Makes fd non-blocking and fills it; filled is what it took.
void make_full(int fd, std::size_t &filled)
{
    ASSERT_TRUE(set_nonblocking(fd)) << std::strerror(errno);
    filled = fill(fd);
    ASSERT_GT(filled, 0U) << "the output took nothing";
}

// The full stream into outlet; with standard error full, standard output
// refusing, so that the message is what waits.
harness::Launch launch_for(const FullCase &c, const Outlet &outlet, int refusing)
{
    harness::Launch launch;
    if (c.stream == Stream::Err) {
        launch.out = refusing;
        launch.err = outlet.write_end();
    } else if (c.output == Output::DevTty) {
        // The case macOS's poll(2) gets wrong: a device it does not support.
        launch.controlling_terminal = outlet.terminal_path();
        launch.out = harness::kDevTty;
    } else {
        launch.out = outlet.write_end();
    }
    return launch;
}

// The outcome, the text after the filler, and little CPU used meanwhile.
void expect_waited_out(const FullCase &c, const harness::Result &r, const std::string &drained,
                       const std::string &expected)
{
    if (c.stream == Stream::Out) {
        expect_success(r);
    } else {
        EXPECT_TRUE(r.exited && r.status == 1) << "expected status 1, but it " << r.describe();
    }
    EXPECT_EQ(drained.size(), expected.size()) << "the reader got the wrong number of bytes";
    EXPECT_TRUE(drained == expected) << "the text did not arrive whole after the filler";
    EXPECT_LT(r.cpu.count(), std::chrono::microseconds(kCpuAllowed).count())
        << "the program used " << r.cpu.count()
        << " us of CPU while its output was full: it spun instead of waiting";
}

class FullOutput : public testing::TestWithParam<FullCase> {};

TEST_P(FullOutput, IsWaitedOutWithoutSpinning)
{
    const FullCase &c = GetParam();
    if (c.output == Output::PseudoTerminal || c.output == Output::DevTty) {
        if (!why_no_pseudo_terminal().empty()) {
            GTEST_SKIP() << why_no_pseudo_terminal();
        }
    }
    if (c.output == Output::DevTty && !why_no_dev_tty().empty()) {
        GTEST_SKIP() << why_no_dev_tty();
    }
    Outlet outlet(c.output);
    std::size_t filled = 0;
    make_full(outlet.write_end(), filled);
    if (HasFatalFailure()) {
        return;
    }

    // Open for reading only, standard output refuses the line at once, and
    // select(2) finds it ready: a wait on the wrong stream would spin.
    const harness::Fd refusing(harness::open_or_throw("/dev/null", O_RDONLY));
    harness::Child child(config::on_target(kProgram), launch_for(c, outlet, refusing.get()));
    const int shared = c.output == Output::DevTty ? child.output_file() : outlet.write_end();

    // Late enough that the program finds the output full; only the CPU it uses
    // meanwhile is judged, not the time it takes.
    std::this_thread::sleep_for(kDrainDelay);
    expect_still_nonblocking(shared, "while the program waited");
    const std::string expected =
        std::string(filled, 'f') + (c.stream == Stream::Out ? kLine : write_error(EBADF));
    // The future's destructor waits for the reader, which the deadline
    // bounds, should wait() throw.
    std::future<std::string> reading = std::async(
        std::launch::async, drain, outlet.read_end(), expected.size(),
        std::chrono::steady_clock::now() + std::chrono::seconds(config::kDeadlineSeconds));
    const harness::Result r = child.wait();
    expect_still_nonblocking(shared, "by the time the program ended");
    const std::string drained = reading.get();

    expect_waited_out(c, r, drained, expected);
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, FullOutput,
    testing::Values(FullCase{.name = "pipe", .output = Output::Pipe},
                    FullCase{.name = "pseudo_terminal", .output = Output::PseudoTerminal},
                    FullCase{.name = "unix_stream_socket", .output = Output::UnixSocket},
                    FullCase{.name = "dev_tty_as_controlling_terminal", .output = Output::DevTty},
                    FullCase{.name = "standard_error_pipe_message",
                             .output = Output::Pipe,
                             .stream = Stream::Err}),
    case_name<FullCase>);

// --- Standard output: failures ------------------------------------------------

enum class Sink {
    Closed,
    ReadOnlyFile,
    FullDevice,
    PipeWithoutReader,
    NonBlockingPipeWithoutReader, // the flag must survive the program's death
    SizeLimitedFile
};

struct FailureCase {
    const char *name;
    Sink sink;
    std::vector<int> ignored_signals{}; // at start; all others default
    bool stderr_closed = false;
    int expected_errno = 0;     // named on standard error, with status 1
    int expected_signal = 0;    // instead: the process is killed by it, silently
    std::size_t size_limit = 0; // for a size-limited file: RLIMIT_FSIZE
    std::size_t bytes_kept = 0; // for a size-limited file: what stays in it
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

// The files and descriptors behind a failing standard output.
struct FailingSink {
    harness::TempDir dir;
    std::string path = dir.file("out");
    harness::Pipe pipe;
    std::optional<harness::Fd> fd;

    // Points launch's standard output at the sink. Returns nullptr, or why
    // not where the system has no such output.
    const char *attach(const FailureCase &c, harness::Launch &launch)
    {
        switch (c.sink) {
        case Sink::Closed:
            launch.out = harness::kClosed;
            break;
        case Sink::ReadOnlyFile:
            std::ofstream(path) << "";
            fd.emplace(harness::open_or_throw(path, O_RDONLY));
            launch.out = fd->get();
            break;
        case Sink::FullDevice:
            if (!why_no_dev_full().empty()) {
                return why_no_dev_full().c_str();
            }
            fd.emplace(harness::open_or_throw("/dev/full", O_WRONLY));
            launch.out = fd->get();
            break;
        case Sink::NonBlockingPipeWithoutReader:
            EXPECT_TRUE(set_nonblocking(pipe.write)) << std::strerror(errno);
            [[fallthrough]];
        case Sink::PipeWithoutReader:
            pipe.close_read();
            launch.out = pipe.write;
            break;
        case Sink::SizeLimitedFile:
            fd.emplace(harness::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC));
            launch.out = fd->get();
            launch.file_size_limit = c.size_limit;
            break;
        }
        return nullptr;
    }
};

void expect_death_by(const harness::Result &r, int sig)
{
    EXPECT_TRUE(!r.exited && r.signal == sig)
        << "expected death by " << strsignal(sig) << ", but it " << r.describe();
    EXPECT_EQ(r.err, "") << "death by a signal should be silent";
}

class OutputFailure : public testing::TestWithParam<FailureCase> {};

// A write that fails is reported once on standard error and ends with status
// 1; a signal that the failure raises, at its default, ends the process silently.
TEST_P(OutputFailure, IsReportedNotHidden)
{
    const FailureCase &c = GetParam();
    FailingSink sink;
    harness::Launch launch;
    launch.ignored_signals = c.ignored_signals;
    launch.err = c.stderr_closed ? harness::kClosed : harness::kCapture;
    if (const char *why_not = sink.attach(c, launch)) {
        GTEST_SKIP() << why_not;
    }

    const harness::Result r = run_goodrecord(launch);
    if (c.expected_signal != 0) {
        expect_death_by(r, c.expected_signal);
    } else {
        expect_reported_failure(r, c.stderr_closed ? "" : write_error(c.expected_errno));
    }
    if (c.sink == Sink::SizeLimitedFile) {
        EXPECT_EQ(harness::read_file(sink.path), kLine.substr(0, c.bytes_kept))
            << "the bytes that fitted under the limit should stay in the file";
    }
    if (c.sink == Sink::NonBlockingPipeWithoutReader) {
        expect_still_nonblocking(sink.pipe.write, "by the time the program was killed");
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, OutputFailure,
    testing::Values(
        FailureCase{.name = "closed", .sink = Sink::Closed, .expected_errno = EBADF},
        FailureCase{
            .name = "read_only_descriptor", .sink = Sink::ReadOnlyFile, .expected_errno = EBADF},
        FailureCase{.name = "full_device", .sink = Sink::FullDevice, .expected_errno = ENOSPC},
        FailureCase{.name = "pipe_without_reader_sigpipe_default",
                    .sink = Sink::PipeWithoutReader,
                    .expected_signal = SIGPIPE},
        FailureCase{.name = "non_blocking_pipe_without_reader_sigpipe_default",
                    .sink = Sink::NonBlockingPipeWithoutReader,
                    .expected_signal = SIGPIPE},
        FailureCase{.name = "pipe_without_reader_sigpipe_ignored",
                    .sink = Sink::PipeWithoutReader,
                    .ignored_signals = {SIGPIPE},
                    .expected_errno = EPIPE},
        // The portable full disk, for systems without /dev/full.
        FailureCase{.name = "size_limit_zero_sigxfsz_default",
                    .sink = Sink::SizeLimitedFile,
                    .expected_signal = SIGXFSZ,
                    .size_limit = 0,
                    .bytes_kept = 0},
        FailureCase{.name = "size_limit_zero_sigxfsz_ignored",
                    .sink = Sink::SizeLimitedFile,
                    .ignored_signals = {SIGXFSZ},
                    .expected_errno = EFBIG,
                    .size_limit = 0,
                    .bytes_kept = 0},
        // The limit cuts the first write short; the second meets it.
        FailureCase{.name = "size_limit_mid_line_sigxfsz_default",
                    .sink = Sink::SizeLimitedFile,
                    .expected_signal = SIGXFSZ,
                    .size_limit = 10,
                    .bytes_kept = 10},
        FailureCase{.name = "size_limit_mid_line_sigxfsz_ignored",
                    .sink = Sink::SizeLimitedFile,
                    .ignored_signals = {SIGXFSZ},
                    .expected_errno = EFBIG,
                    .size_limit = 10,
                    .bytes_kept = 10},
        FailureCase{.name = "closed_and_standard_error_closed",
                    .sink = Sink::Closed,
                    .stderr_closed = true,
                    .expected_errno = EBADF},
        FailureCase{.name = "full_device_and_standard_error_closed",
                    .sink = Sink::FullDevice,
                    .stderr_closed = true,
                    .expected_errno = ENOSPC}),
    case_name<FailureCase>);

// --- Traces of the program's own calls ------------------------------------------

// One system call as strace prints it: "[pid] name(args) = result".
struct Call {
    std::string name;
    std::string args; // from the opening parenthesis's successor to the closing one
};

std::vector<Call> parse_trace(const std::string &trace)
{
    std::vector<Call> calls;
    for (std::string &line : harness::lines_of(trace)) {
        line.erase(0, line.find_first_not_of("0123456789 ")); // the pid
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.find("resumed>") != std::string::npos) {
            continue;
        }
        const std::size_t equals = line.rfind(" = ");
        std::string args = line.substr(paren + 1, equals - paren - 1);
        args.erase(args.find_last_not_of(' ') + 1); // strace's padding before " = "
        calls.push_back({line.substr(0, paren), args});
    }
    return calls;
}

// Runs program under strace with options, writing its trace to trace.
// LeakSanitizer can't run under ptrace; the rest of a sanitized build's
// checks still do. Other builds ignore the variable.
harness::Result run_traced(const std::string &program, const std::vector<std::string> &options,
                           const std::string &trace, harness::Launch launch,
                           std::vector<std::string> settings = {})
{
    std::vector<std::string> command{config::kStrace, "-qq", "-o", trace};
    command.insert(command.end(), options.begin(), options.end());
    const std::vector<std::string> target = config::on_target(program);
    command.insert(command.end(), target.begin(), target.end());
    settings.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    launch.env = harness::environment_with(settings);
    return harness::run(command, launch);
}

// Why strace can't trace a program here, or "" where it can: it traces an
// empty program, as the tests trace theirs. A sandbox that forbids ptrace, or
// a suite that is itself traced, stops it; strace's own words say which.
const std::string &why_no_tracing()
{
    static const std::string why = []() -> std::string {
        if (config::kStrace.empty()) {
            return "strace was not found when configuring (Debian package strace, Linux only)";
        }
        const harness::TempDir dir;
        const harness::Result r = run_traced(kEmptyProgram, {}, dir.file("probe.trace"), {});
        if (r.exited && r.status == 0) {
            return "";
        }
        std::string said;
        for (const std::string &line : harness::lines_of(r.err)) {
            said += (said.empty() ? "" : " / ") + line;
        }
        return "strace can't trace a program here: tracing an empty program, it " + r.describe() +
               (said.empty() ? "" : ", saying: " + said);
    }();
    return why;
}

// --- What the program consults: nothing -------------------------------------------

// A call as two traces are compared: its name, and its first argument where
// that is a number (a descriptor, an exit status). Addresses, sizes and paths
// may differ from one program to another.
std::string call_key(const Call &call)
{
    const std::string first = call.args.substr(0, call.args.find_first_of(",)"));
    const bool number =
        !first.empty() && first.find_first_not_of("0123456789") == std::string::npos;
    return number ? call.name + " " + first : call.name;
}

std::vector<std::string> call_keys(const std::string &trace)
{
    std::vector<std::string> keys;
    for (const Call &call : parse_trace(trace)) {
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
TEST(ConsultsNothing, TracedRunAddsOnlyTheWriteAndTheClose)
{
    if (!why_no_tracing().empty()) {
        GTEST_SKIP() << why_no_tracing() << "; the program's calls are not traced";
    }
    if (!config::kEmulator.empty()) {
        GTEST_SKIP() << "a cross build: strace sees the emulator's own calls around the "
                        "program's, and they change from run to run (its futex waits come and "
                        "go, its brk moves), so two traces can't be compared call for call";
    }
    if (config::kSanitized) {
        GTEST_SKIP() << "a sanitizer's runtime maps memory for the program's instrumented data, "
                        "which an empty program lacks, so the two traces differ call for call; "
                        "the unsanitized builds trace the same code";
    }
    const harness::TempDir dir;
    const std::vector<std::string> locale{"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "LC_NUMERIC=C.UTF-8"};
    const harness::Result empty =
        run_traced(kEmptyProgram, {}, dir.file("empty.trace"), {}, locale);
    ASSERT_TRUE(empty.exited && empty.status == 0 && empty.err.empty())
        << "the empty program " << empty.describe() << ":\n"
        << empty.err;
    const harness::Result r = run_traced(kProgram, {}, dir.file("trace"), {}, locale);
    expect_line_and_success(r);

    const std::string log = harness::read_file(dir.file("trace"));
    const std::vector<std::string> base = call_keys(harness::read_file(dir.file("empty.trace")));
    const std::vector<std::string> calls = call_keys(log);
    EXPECT_TRUE(is_base_with(calls, base, {"write 1", "close 1"}))
        << "the program should make an empty program's calls and, beyond them, only a write and "
           "a close of standard output.\nThe empty program made:\n"
        << one_a_line(base) << "The program made:\n"
        << one_a_line(calls) << "strace saw:\n"
        << log;
}

// The names in the list file: the first word of each line that is not a
// comment or blank.
std::set<std::string> read_names(const std::string &path)
{
    std::set<std::string> names;
    for (const std::string &line : harness::lines_of(harness::read_file(path))) {
        if (!line.empty() && line.front() != '#') {
            names.insert(line.substr(0, line.find_first_of(" \t")));
        }
    }
    return names;
}

// The C names of the symbols in nm's list of what a program takes from the
// libraries it loads.
std::set<std::string> imported_names(const std::string &nm_output)
{
    std::set<std::string> names;
    for (const std::string &line : harness::lines_of(nm_output)) {
        std::string name = line.substr(line.find_last_of(' ') + 1);
        name = name.substr(0, name.find_first_of("@$")); // a version, a Darwin variant
        if (!config::kSymbolPrefix.empty() && name.rfind(config::kSymbolPrefix, 0) == 0) {
            name.erase(0, config::kSymbolPrefix.size());
        }
        if (!name.empty()) {
            names.insert(name);
        }
    }
    return names;
}

// Whether the file at path is an ELF program without a program interpreter:
// linked statically, it loads no library and so imports nothing.
bool is_static_elf(const std::string &path)
{
    const std::string image = harness::read_file(path);
    if (image.size() < 64 || image.compare(0, 4, "\177ELF") != 0) {
        return false;
    }
    const bool wide = image[4] == 2; // ELFCLASS64
    const bool big = image[5] == 2;  // ELFDATA2MSB
    // The unsigned field of size bytes at offset, which the caller has
    // checked lies inside the file.
    const auto field = [&](std::uint64_t offset, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const std::size_t at = static_cast<std::size_t>(offset) + (big ? i : size - 1 - i);
            value = value << 8U | static_cast<unsigned char>(image[at]);
        }
        return value;
    };
    const std::uint64_t table = wide ? field(0x20, 8) : field(0x1c, 4);
    const std::uint64_t entry = field(wide ? 0x36 : 0x2a, 2);
    const std::uint64_t count = field(wide ? 0x38 : 0x2c, 2);
    if (entry < 4 || count * entry > image.size() || table > image.size() - count * entry) {
        return false; // not a program header table: let nm say what the file is
    }
    constexpr std::uint64_t kInterpreter = 3; // PT_INTERP
    for (std::uint64_t i = 0; i < count; ++i) {
        if (field(table + i * entry, 4) == kInterpreter) {
            return false;
        }
    }
    return true;
}

// What nm lists of a program's imports, as C names.
std::set<std::string> imports_of(const std::string &program)
{
    std::vector<std::string> command{config::kNm};
    command.insert(command.end(), config::kNmOptions.begin(), config::kNmOptions.end());
    command.push_back(program);
    const harness::Result r = harness::run(command, {});
    if (!r.exited || r.status != 0) {
        throw std::runtime_error("nm " + program + " " + r.describe() + ":\n" + r.err);
    }
    return imported_names(r.out);
}

// Why the imports can't be checked in this build, or "".
std::string why_imports_unchecked()
{
    if (config::kNm.empty()) {
        return "no nm was found when configuring (Debian package binutils); the program's "
               "imports are not checked";
    }
    if (is_static_elf(kProgram)) {
        return "the program is linked statically (it has no program interpreter), so it "
               "imports nothing; the traced run stands for this check";
    }
    if (config::kSanitized) {
        return "a sanitizer's runtime adds imports of its own to the program, its checks and "
               "interceptors, which the empty program lacks; the unsanitized builds check the "
               "same code";
    }
    return "";
}

// Whatever libc, the C++ runtime and the compiler make every program built
// this way import, the empty program imports too; beyond that, the program
// may import only what the allowed list names. Anything else is a way to
// consult what it must not (getenv found through dlsym, a raw syscall()),
// or a new call that the list, and its review, must take in first.
TEST(ConsultsNothing, ImportsOnlyWhatAnEmptyProgramAndItsOwnCallsNeed)
{
    if (const std::string why = why_imports_unchecked(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::set<std::string> imports = imports_of(kProgram);
    ASSERT_TRUE(imports.contains("write"))
        << "nm's list lacks write, which the program calls, so it was misread";
    const std::set<std::string> base = imports_of(kEmptyProgram);
    const std::set<std::string> allowed = read_names(config::kAllowedImports);
    ASSERT_FALSE(allowed.empty()) << "no names in " << config::kAllowedImports;

    std::string unexplained;
    for (const std::string &name : imports) {
        if (!base.contains(name) && !allowed.contains(name)) {
            unexplained += " " + name;
        }
    }
    EXPECT_EQ(unexplained, "")
        << "the program imports what an empty program built the same way does not, and what "
        << config::kAllowedImports << " does not allow; if main.cpp now calls it on purpose, "
        << "add it there with the reason";
}

// --- Faults injected into the program's own calls -------------------------------

constexpr std::size_t kNothing = std::string::npos;

// What happens inside the program when a call fails in a way that can't be
// arranged from outside: strace makes the call fail or report a chosen result.
struct InjectionCase {
    const char *name;
    std::vector<std::string> faults{}; // strace options
    // The output file is open for reading only, so that the line fails at
    // once and the faults can meet the message's own write.
    bool output_read_only = false;
    bool only_on_output_file = false; // limit the faults to calls on the output file
    std::size_t lands_from = 0;       // the file holds the line from this byte; kNothing: nothing
    int expected_errno = 0;           // 0: status 0, standard error empty
    std::size_t message_from = 0;     // standard error holds the message from this byte
    std::vector<std::string> calls{}; // on standard output, in order
};

void PrintTo(const InjectionCase &c, std::ostream *os)
{
    *os << c.name;
}

// strace's options for each fault, an expression of its -e inject=.
std::vector<std::string> inject(std::initializer_list<std::string> faults)
{
    std::vector<std::string> options;
    for (const std::string &fault : faults) {
        options.insert(options.end(), {"-e", "inject=" + fault});
    }
    return options;
}

// The names of the calls on descriptor 1 in an strace -f log, ppoll as poll
// and pselect6 as select (some architectures have only those).
std::vector<std::string> calls_on_standard_output(const std::string &trace)
{
    std::vector<std::string> names;
    for (Call &call : parse_trace(trace)) {
        if (call.name == "ppoll") {
            call.name = "poll";
        } else if (call.name == "pselect6") {
            call.name = "select";
        }
        bool on_fd_1 = call.args.rfind("1,", 0) == 0 || call.args.rfind("1)", 0) == 0;
        if (call.name == "poll") {
            on_fd_1 = call.args.rfind("[{fd=1,", 0) == 0;
        } else if (call.name == "select") {
            on_fd_1 = call.args.rfind("2, NULL, [1],", 0) == 0; // waiting to write, on 1 alone
        }
        if (on_fd_1) {
            names.push_back(call.name);
        }
    }
    return names;
}

class InjectedFault : public testing::TestWithParam<InjectionCase> {};

TEST_P(InjectedFault, IsHandledAsTheCallsRulesSay)
{
    const InjectionCase &c = GetParam();
    if (!why_no_tracing().empty()) {
        GTEST_SKIP() << why_no_tracing() << "; the write loop's faults are not injected";
    }
    const harness::TempDir dir;
    const std::string path = dir.file("out");
    const std::string trace = dir.file("trace");

    // poll is traced too, so that a wait with it shows up among the calls.
    std::vector<std::string> options{"-f", "-e", "trace=write,close,poll,ppoll,select,pselect6"};
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    if (c.only_on_output_file) {
        options.insert(options.end(), {"-P", path});
    }
    harness::Result r;
    {
        std::ofstream(path) << "";
        const harness::Fd out(
            harness::open_or_throw(path, c.output_read_only ? O_RDONLY : O_WRONLY));
        harness::Launch launch;
        launch.out = out.get();
        r = run_traced(kProgram, options, trace, launch);
    }

    const std::string expected_file = c.lands_from == kNothing ? "" : kLine.substr(c.lands_from);
    EXPECT_EQ(harness::read_file(path), expected_file) << "the output file holds the wrong bytes";
    if (c.expected_errno == 0) {
        expect_success(r);
    } else {
        expect_reported_failure(r, write_error(c.expected_errno).substr(c.message_from));
    }
    const std::string log = harness::read_file(trace);
    EXPECT_EQ(calls_on_standard_output(log), c.calls)
        << "the calls on standard output differ; strace saw:\n"
        << log;
}

// A fault with when=1..2 comes on two calls in a row: a retry must not be
// good for one only.
INSTANTIATE_TEST_SUITE_P(
    EachFault, InjectedFault,
    testing::Values(
        InjectionCase{.name = "none", .calls = {"write", "close"}},
        InjectionCase{.name = "write_interrupted",
                      .faults = inject({"write:error=EINTR:when=1"}),
                      .calls = {"write", "write", "close"}},
        InjectionCase{.name = "write_interrupted_twice",
                      .faults = inject({"write:error=EINTR:when=1..2"}),
                      .calls = {"write", "write", "write", "close"}},
        // A call that "takes" bytes without writing them, so that the file
        // shows where the next call started.
        InjectionCase{.name = "write_short",
                      .faults = inject({"write:retval=10:when=1"}),
                      .lands_from = 10,
                      .calls = {"write", "write", "close"}},
        InjectionCase{.name = "write_short_twice",
                      .faults = inject({"write:retval=10:when=1..2"}),
                      .lands_from = 20,
                      .calls = {"write", "write", "write", "close"}},
        InjectionCase{
            .name = "write_short_by_the_last_byte",
            .faults = inject({"write:retval=" + std::to_string(kLine.size() - 1) + ":when=1"}),
            .lands_from = kLine.size() - 1,
            .calls = {"write", "write", "close"}},
        InjectionCase{.name = "write_would_block",
                      .faults = inject({"write:error=EAGAIN:when=1"}),
                      .calls = {"write", "select", "write", "close"}},
        InjectionCase{.name = "write_would_block_twice",
                      .faults = inject({"write:error=EAGAIN:when=1..2"}),
                      .calls = {"write", "select", "write", "select", "write", "close"}},
        InjectionCase{
            .name = "write_would_block_and_wait_interrupted",
            .faults = inject({"write:error=EAGAIN:when=1", "select,pselect6:error=EINTR:when=1"}),
            .calls = {"write", "select", "select", "write", "close"}},
        InjectionCase{.name = "write_would_block_and_wait_interrupted_twice",
                      .faults = inject({"write:error=EAGAIN:when=1",
                                        "select,pselect6:error=EINTR:when=1..2"}),
                      .calls = {"write", "select", "select", "select", "write", "close"}},
        InjectionCase{
            .name = "write_would_block_and_wait_fails",
            .faults = inject({"write:error=EAGAIN:when=1", "select,pselect6:error=ENOMEM:when=1"}),
            .lands_from = kNothing,
            .expected_errno = ENOMEM,
            .calls = {"write", "select"}},
        InjectionCase{.name = "write_fails",
                      .faults = inject({"write:error=EIO:when=1"}),
                      .lands_from = kNothing,
                      .expected_errno = EIO,
                      .calls = {"write"}},
        InjectionCase{.name = "write_takes_nothing",
                      .faults = inject({"write:retval=0:when=1"}),
                      .lands_from = kNothing,
                      .expected_errno = ENOSPC,
                      .calls = {"write"}},
        // As NFS or a quota reports a write it could not keep.
        InjectionCase{.name = "close_fails",
                      .faults = inject({"close:error=EDQUOT"}),
                      .only_on_output_file = true,
                      .expected_errno = EDQUOT,
                      .calls = {"write", "close"}},
        // From the second write on, the writes are the message's, once the
        // line has failed.
        InjectionCase{.name = "message_write_interrupted",
                      .faults = inject({"write:error=EINTR:when=2"}),
                      .output_read_only = true,
                      .lands_from = kNothing,
                      .expected_errno = EBADF,
                      .calls = {"write"}},
        InjectionCase{.name = "message_write_interrupted_twice",
                      .faults = inject({"write:error=EINTR:when=2..3"}),
                      .output_read_only = true,
                      .lands_from = kNothing,
                      .expected_errno = EBADF,
                      .calls = {"write"}},
        InjectionCase{.name = "message_write_short",
                      .faults = inject({"write:retval=10:when=2"}),
                      .output_read_only = true,
                      .lands_from = kNothing,
                      .expected_errno = EBADF,
                      .message_from = 10,
                      .calls = {"write"}},
        InjectionCase{.name = "message_write_short_twice",
                      .faults = inject({"write:retval=10:when=2..3"}),
                      .output_read_only = true,
                      .lands_from = kNothing,
                      .expected_errno = EBADF,
                      .message_from = 20,
                      .calls = {"write"}}),
    case_name<InjectionCase>);

} // namespace
