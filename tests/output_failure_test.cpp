// SPDX-License-Identifier: MIT
// A standard output that fails: the failure is reported once on standard
// error with status 1, or, where it raises a signal at its default action,
// the process dies by that signal, silently. Failures that only an injected
// fault can make (EINTR, a short write, an error at close) are in
// injected_fault_test.cpp.

#include "probes.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using probes::Feature;
using suite::fails_with;
using suite::killed_by;

enum class Sink {
    Closed,
    ReadOnlyFile,
    FullDevice,
    PipeWithoutReader,
    NonBlockingPipeWithoutReader,
    SizeLimitedFile
};

// Rows are built with designated initializers, which C++ requires in the order of declaration:
// moving a field here means reordering it in the rows that name it.
struct FailureCase {
    const char *name;
    Sink sink;
    std::vector<int> ignored_signals{}; // at start; all others default
    // Makes the launch close standard error instead of capturing it, which leaves the ending as
    // what the row can judge.
    bool stderr_closed = false;
    std::vector<Feature> needs{};
    outcome::Outcome expected;
    // Read only for Sink::SizeLimitedFile; the other sinks ignore it.
    std::size_t size_limit = 0;              // for a size-limited file: RLIMIT_FSIZE
    // Unset, the file is not read back. 0 is a real expectation: the file must be empty.
    std::optional<std::size_t> bytes_kept{}; // the file keeps this much of the line
    bool stays_nonblocking = false;          // the output's O_NONBLOCK survives the run
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase; without it a failing row would be printed as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

// The files and descriptors behind a failing standard output.
struct FailingSink {
    // Declared before path, whose initializer calls dir.file: members are initialized in order of
    // declaration.
    harness::TempDir dir;
    std::string path = dir.file("out");
    // Made for every row, even those whose sink is a file or a device, so it counts towards the
    // descriptors that the fixture declares.
    harness::Pipe pipe;
    // Owns the file or device that launch.out names by number only, so the sink must stay alive
    // until the run has ended.
    harness::Fd fd;

    // Points launch's standard output at the sink.
    void attach(const FailureCase &c, harness::Launch &launch)
    {
        // Each Sink needs a case of its own here: one without would leave launch.out at its
        // default, and the row would test another output than it names.
        switch (c.sink) {
        case Sink::Closed:
            launch.out = harness::kClosed;
            break;
        case Sink::ReadOnlyFile:
            // The file has to exist first, since opening it with O_RDONLY alone does not create
            // it. Writing to a descriptor opened for reading fails with EBADF, the same error as
            // for a closed one.
            harness::write_file(path, "");
            fd = harness::open_or_throw(path, O_RDONLY);
            launch.out = fd.get();
            break;
        case Sink::FullDevice:
            fd = harness::open_or_throw("/dev/full", O_WRONLY);
            launch.out = fd.get();
            break;
        case Sink::NonBlockingPipeWithoutReader:
            // Set before falling through to the plain pipe's steps, while the program has not
            // started, so that it finds the flag already there.
            harness::set_nonblocking(pipe.write.get());
            [[fallthrough]];
        case Sink::PipeWithoutReader:
            // Closing the reading end before the launch leaves the pipe without a reader from the
            // program's first write on, so the outcome does not depend on timing: SIGPIPE at its
            // default action, EPIPE where it is ignored.
            pipe.read.reset();
            launch.out = pipe.write.get();
            break;
        case Sink::SizeLimitedFile:
            // The file starts empty and is written from offset 0, so the limit counts bytes of the
            // line itself: a limit of 10 lets exactly the first 10 through.
            fd = harness::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC);
            launch.out = fd.get();
            // Handed to the launch rather than set here, so that the suite's own writes are not
            // limited.
            launch.file_size_limit = c.size_limit;
            break;
        }
    }
};

class OutputFailure : public suite::TableTest<FailureCase> {
  public:
    // The most that a FailingSink holds open at once: both ends of its pipe, and one file or
    // device.
    OutputFailure() : TableTest(harness::Pipe::kDescriptors + harness::Fd::kDescriptors) {}
};

TEST_P(OutputFailure, IsReportedNotHidden)
{
    const FailureCase &c = GetParam();
    // Comes before the sink is attached: on a machine without /dev/full, opening it would throw
    // and fail the test where it should be skipped.
    SKIP_IF(probes::why_missing(c.needs));
    FailingSink sink;
    harness::Launch launch;
    launch.ignored_signals = c.ignored_signals;
    // A closed standard error is not captured, and ends_as passes over a stream that was not
    // captured. So a row may expect fails_with(EBADF) with standard error closed, and be judged by
    // its ending.
    launch.err = c.stderr_closed ? harness::kClosed : harness::kCapture;
    sink.attach(c, launch);

    const harness::Result r = suite::run_goodrecord(launch);
    EXPECT_ENDS_AS(r, c.expected);
    // For a limit of 10 the file must equal the first 10 bytes of kLine: fewer would mean that
    // output was lost, other bytes that something else was written.
    if (c.bytes_kept) {
        EXPECT_EQ(harness::read_file(sink.path), suite::kLine.substr(0, *c.bytes_kept))
            << "the bytes that fitted under the limit should stay in the file";
    }
    // O_NONBLOCK belongs to the open file description, which the suite's writing end shares with
    // the program's standard output. A change that the program made is therefore still visible
    // here after it has ended, as long as the sink keeps that end open.
    if (c.stays_nonblocking) {
        EXPECT_TRUE(harness::is_nonblocking(sink.pipe.write.get()))
            << "O_NONBLOCK, which the program shares, was cleared by the time the program "
            << "ended:\n"
            << r.report();
    }
}

// An errno in a row means a reported failure with status 1, a signal means a silent death. The
// size-limit rows come in pairs that differ in whether SIGXFSZ is ignored. Only those at its
// default need StartWritesNoFile: there, something that writes a file while starting the program
// could die of the signal first, and the row would pass or fail for the wrong reason.
INSTANTIATE_TEST_SUITE_P(
    EachCause, OutputFailure, testing::ValuesIn(suite::rows<FailureCase>([] {
        return std::vector<FailureCase>{
            FailureCase{.name = "closed", .sink = Sink::Closed, .expected = fails_with(EBADF)},
            FailureCase{.name = "read_only_descriptor",
                        .sink = Sink::ReadOnlyFile,
                        .expected = fails_with(EBADF)},
            FailureCase{.name = "full_device",
                        .sink = Sink::FullDevice,
                        .needs = {Feature::DevFull},
                        .expected = fails_with(ENOSPC)},
            FailureCase{.name = "pipe_without_reader_sigpipe_default",
                        .sink = Sink::PipeWithoutReader,
                        .expected = killed_by(SIGPIPE)},
            FailureCase{.name = "non_blocking_pipe_without_reader_sigpipe_default",
                        .sink = Sink::NonBlockingPipeWithoutReader,
                        .expected = killed_by(SIGPIPE),
                        .stays_nonblocking = true},
            FailureCase{.name = "pipe_without_reader_sigpipe_ignored",
                        .sink = Sink::PipeWithoutReader,
                        .ignored_signals = {SIGPIPE},
                        .expected = fails_with(EPIPE)},
            // The portable full disk, for systems without /dev/full.
            FailureCase{.name = "size_limit_zero_sigxfsz_default",
                        .sink = Sink::SizeLimitedFile,
                        .needs = {Feature::StartWritesNoFile},
                        .expected = killed_by(SIGXFSZ),
                        .size_limit = 0,
                        .bytes_kept = 0},
            FailureCase{.name = "size_limit_zero_sigxfsz_ignored",
                        .sink = Sink::SizeLimitedFile,
                        .ignored_signals = {SIGXFSZ},
                        .expected = fails_with(EFBIG),
                        .size_limit = 0,
                        .bytes_kept = 0},
            // The limit cuts the first write short; the second meets it.
            FailureCase{.name = "size_limit_mid_line_sigxfsz_default",
                        .sink = Sink::SizeLimitedFile,
                        .needs = {Feature::StartWritesNoFile},
                        .expected = killed_by(SIGXFSZ),
                        .size_limit = 10,
                        .bytes_kept = 10},
            FailureCase{.name = "size_limit_mid_line_sigxfsz_ignored",
                        .sink = Sink::SizeLimitedFile,
                        .ignored_signals = {SIGXFSZ},
                        .expected = fails_with(EFBIG),
                        .size_limit = 10,
                        .bytes_kept = 10},
            // Nobody is left to tell, but the status still says it.
            FailureCase{.name = "closed_and_standard_error_closed",
                        .sink = Sink::Closed,
                        .stderr_closed = true,
                        .needs = {Feature::StartWithStandardErrorClosed},
                        .expected = fails_with(EBADF)},
            FailureCase{.name = "full_device_and_standard_error_closed",
                        .sink = Sink::FullDevice,
                        .stderr_closed = true,
                        .needs = {Feature::DevFull, Feature::StartWithStandardErrorClosed},
                        .expected = fails_with(ENOSPC)}};
    })),
    suite::case_name<FailureCase>);

} // namespace
