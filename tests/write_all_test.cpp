// SPDX-License-Identifier: MIT
// write_all and write_all_by write all of their bytes, going on after a
// short write and, by the deadline, after a pipe that had no room; or they
// say how they stopped short: a call that failed, with its errno, or a
// deadline that passed, with none made up.
//
// A write that takes nothing and gives no error is what no descriptor here
// does: .ci/lost-forget makes one with a preload, for the messages to the
// guard. An EINTR would need a signal to come within the write: that
// preload makes one for ever too, which write_all_by ends by its deadline.

#include "io.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Stop = harness::Written::Stop;

// More than any pipe holds: Linux's hold 64 KiB at first, macOS's 16 KiB.
constexpr std::size_t kMoreThanAPipeHolds = std::size_t{1} << 20;

enum class Writer {
    All,          // write_all
    ByAPastOne,   // write_all_by, its deadline already passed
    ByTheRunsOne, // write_all_by, by a run's deadline
};
enum class Reader {
    Holding,  // open, and read only once the write has returned
    Draining, // read on a thread of its own while the write goes on
    Gone,     // closed before the write
};
// How many of the bytes it wrote.
enum class Wrote { All, Part, None };

struct WriteCase {
    const char *name;
    Writer writer = Writer::All;
    bool non_blocking = false;
    Reader reader = Reader::Holding;
    std::size_t size = 5;
    Stop stop = Stop::None;
    int error = 0; // with Stop::Failed
    Wrote wrote = Wrote::All;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteAll : public suite::TableTest<WriteCase> {
  public:
    WriteAll() : TableTest(harness::Pipe::kDescriptors, suite::Starts::Nothing) {}
};

// "write_all_by of 1048576 bytes to a non-blocking pipe whose reader drains
// it, by a run's deadline", for messages.
std::string described(const WriteCase &c)
{
    const char *const writer = c.writer == Writer::All ? "write_all" : "write_all_by";
    const char *const reader = c.reader == Reader::Holding    ? "whose reader reads only after it"
                               : c.reader == Reader::Draining ? "whose reader drains it"
                                                              : "whose reader has gone";
    const char *const by = c.writer == Writer::All          ? ""
                           : c.writer == Writer::ByAPastOne ? ", by a deadline that has passed"
                                                            : ", by a run's deadline";
    return std::string(writer) + " of " + std::to_string(c.size) + " bytes to a " +
           (c.non_blocking ? "non-blocking " : "") + "pipe " + reader + by;
}

const char *stop_name(Stop stop)
{
    switch (stop) {
    case Stop::None:
        return "None";
    case Stop::Failed:
        return "Failed";
    case Stop::TookNothing:
        return "TookNothing";
    case Stop::TimedOut:
        return "TimedOut";
    }
    return "?";
}

// What fd gives until its end or, non-blocking, until it holds no more.
std::string read_what_it_gives(int fd)
{
    std::string held;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            held.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return held;
        }
    }
}

// The row's pipe: its writing end non-blocking where the row says, and its
// reading end non-blocking for a reader that reads only once the write has
// returned, or closed for one that has gone.
harness::Pipe pipe_for(const WriteCase &c)
{
    harness::Pipe pipe;
    if (c.non_blocking) {
        harness::set_nonblocking(pipe.write.get());
    }
    if (c.reader == Reader::Holding) {
        harness::set_nonblocking(pipe.read.get());
    }
    if (c.reader == Reader::Gone) {
        pipe.read.reset();
    }
    return pipe;
}

// size bytes, no two neighbours alike, so that a byte lost or out of order
// shows.
std::string bytes_of(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

harness::Written write_as(Writer writer, int fd, const std::string &bytes)
{
    const auto now = std::chrono::steady_clock::now();
    switch (writer) {
    case Writer::All:
        break;
    case Writer::ByAPastOne:
        return harness::write_all_by(fd, bytes, now - std::chrono::seconds(1));
    case Writer::ByTheRunsOne:
        return harness::write_all_by(fd, bytes,
                                     now + std::chrono::seconds(config::kDeadlineSeconds));
    }
    return harness::write_all(fd, bytes);
}

std::string error_name(int error)
{
    return error == 0 ? "none" : std::strerror(error);
}

// Whether written stopped as the row says, with the error it names.
testing::AssertionResult stops_as_the_row_says(const WriteCase &c, const harness::Written &written)
{
    if (written.stop == c.stop && written.error == c.error &&
        written.all() == (c.stop == Stop::None)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "it should have stopped as " << stop_name(c.stop) << ", with the error "
           << error_name(c.error) << "; it stopped as " << stop_name(written.stop)
           << ", with the error " << error_name(written.error);
}

// Whether written says that it wrote as many of bytes as the row says, and
// the reader got just those, in order.
testing::AssertionResult wrote_as_the_row_says(const WriteCase &c, const harness::Written &written,
                                               const std::string &bytes, const std::string &got)
{
    const bool counted = c.wrote == Wrote::All ? written.bytes == bytes.size()
                         : c.wrote == Wrote::None
                             ? written.bytes == 0
                             : written.bytes > 0 && written.bytes < bytes.size();
    const char *const wanted = c.wrote == Wrote::All    ? "all of them"
                               : c.wrote == Wrote::None ? "none"
                                                        : "a part of them";
    if (!counted) {
        return testing::AssertionFailure() << "it should have written " << wanted << ", but says "
                                           << written.bytes << " of " << bytes.size();
    }
    if (c.reader != Reader::Gone && got != bytes.substr(0, written.bytes)) {
        return testing::AssertionFailure()
               << "the reader got " << got.size() << " bytes, which should be the " << written.bytes
               << " that it says it wrote, in order";
    }
    return testing::AssertionSuccess();
}

TEST_P(WriteAll, WritesAllOrSaysWhyItStopped)
{
    const WriteCase &c = GetParam();
    harness::Pipe pipe = pipe_for(c);
    const std::string bytes = bytes_of(c.size);
    std::string got;
    harness::Written written;
    if (c.reader == Reader::Draining) {
        std::thread drainer([&got, fd = pipe.read.get()] { got = read_what_it_gives(fd); });
        written = write_as(c.writer, pipe.write.get(), bytes);
        pipe.write.reset(); // its end, so that the drainer returns
        drainer.join();
    } else {
        written = write_as(c.writer, pipe.write.get(), bytes);
        if (c.reader == Reader::Holding) {
            got = read_what_it_gives(pipe.read.get());
        }
    }
    EXPECT_TRUE(stops_as_the_row_says(c, written)) << described(c);
    EXPECT_TRUE(wrote_as_the_row_says(c, written, bytes, got)) << described(c);
}

INSTANTIATE_TEST_SUITE_P(
    EachWrite, WriteAll, testing::ValuesIn(suite::rows<WriteCase>([] {
        return std::vector<WriteCase>{
            WriteCase{.name = "of_nothing_is_whole_at_once", .size = 0},
            WriteCase{.name = "that_fits_is_whole"},
            WriteCase{.name = "that_fits_is_whole_by_a_deadline_that_has_passed",
                      .writer = Writer::ByAPastOne,
                      .non_blocking = true},
            // A blocking write goes on until all have gone, however large.
            WriteCase{.name = "of_more_than_the_pipe_holds_is_whole_as_it_is_drained",
                      .reader = Reader::Draining,
                      .size = kMoreThanAPipeHolds},
            // Short writes, then no room, then poll's word that there is.
            WriteCase{.name = "of_more_than_the_pipe_holds_goes_on_by_the_deadline_as_it_is_"
                              "drained",
                      .writer = Writer::ByTheRunsOne,
                      .non_blocking = true,
                      .reader = Reader::Draining,
                      .size = kMoreThanAPipeHolds},
            WriteCase{.name = "to_a_reader_that_has_gone_fails_with_epipe",
                      .reader = Reader::Gone,
                      .stop = Stop::Failed,
                      .error = EPIPE,
                      .wrote = Wrote::None},
            WriteCase{.name = "to_a_reader_that_has_gone_fails_with_epipe_by_the_deadline",
                      .writer = Writer::ByTheRunsOne,
                      .non_blocking = true,
                      .reader = Reader::Gone,
                      .stop = Stop::Failed,
                      .error = EPIPE,
                      .wrote = Wrote::None},
            // write_all waits for no room: what the pipe took, then EAGAIN.
            WriteCase{.name = "of_more_than_a_non_blocking_pipe_holds_fails_with_eagain_once_full",
                      .non_blocking = true,
                      .size = kMoreThanAPipeHolds,
                      .stop = Stop::Failed,
                      .error = EAGAIN,
                      .wrote = Wrote::Part},
            // What the pipe took, then the deadline, with no errno.
            WriteCase{.name = "of_more_than_the_pipe_holds_times_out_by_a_deadline_that_has_passed",
                      .writer = Writer::ByAPastOne,
                      .non_blocking = true,
                      .size = kMoreThanAPipeHolds,
                      .stop = Stop::TimedOut,
                      .wrote = Wrote::Part}};
    })),
    suite::case_name<WriteCase>);

} // namespace
