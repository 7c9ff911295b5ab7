// SPDX-License-Identifier: MIT
// A full, non-blocking output is waited out: the text arrives whole after
// what filled it, the program spends next to no CPU meanwhile, and the flag,
// which belongs to the open file that others share, is left as it was.

#include "failures.hpp"
#include "probes.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using probes::Feature;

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
    std::vector<Feature> needs{};
    outcome::Outcome expected = suite::succeeds();
    std::string arrives = suite::kLine; // what the reader gets after the filler
};

void PrintTo(const FullCase &c, std::ostream *os)
{
    *os << c.name;
}

// Long beside the CPU time of an ordinary run, even under qemu or a sanitizer,
// so that a program that spins instead of waiting uses most of it: the
// least time from the start to the drain, even once the program is seen
// waiting.
constexpr auto kDrainDelay = std::chrono::milliseconds(800);
constexpr auto kCpuAllowed = kDrainDelay / 4;
static_assert(kCpuAllowed >= 2 * probes::kCheapStartCpu,
              "a start that CheapStart lets through must leave room for the wait");

// The flag belongs to the open file, which the program shares with others.
void expect_still_nonblocking(int fd, const std::string &when)
{
    EXPECT_TRUE(harness::is_nonblocking(fd))
        << "O_NONBLOCK, which the program shares, was cleared " << when;
}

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

#if defined(__linux__)
// Whether /proc shows a process's state and its count of writes, decided
// once: where the suite's own files for them are not there (ENOENT), as
// without /proc or without the kernel's count of a task's I/O, nothing
// shows the wait. Any other error is the suite's own failure, and fails the
// row, which would otherwise pass without a wait.
bool processes_are_shown()
{
    static const bool are_shown = [] {
        for (const char *const file : {"/proc/self/stat", "/proc/self/io"}) {
            struct stat status {};
            if (stat(file, &status) == -1) {
                if (errno == ENOENT) {
                    return false;
                }
                throw harness::SuiteError(errno, std::string("stat ") + file);
            }
        }
        return true;
    }();
    return are_shown;
}

// What /proc shows of a process: its state's letter, and the writes it has
// made as the kernel counts them, each that reached its open file, refused
// or not.
struct Shown {
    char state;
    unsigned long long writes;
};

// Where processes_are_shown(). A file that can't be read, or that reads
// as neither file does, throws SuiteError.
Shown shown(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = harness::read_file(dir + "/stat");
    const std::string io = harness::read_file(dir + "/io");
    // "pid (name) S ...", where the name may hold spaces and parentheses.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) {
        throw harness::SuiteError::in_own_words(
            EPROTO, "reading " + dir + "/stat, which shows no state: " + harness::quoted(stat));
    }
    const std::size_t writes_at = io.find("syscw: ");
    if (writes_at == std::string::npos) {
        const std::string file = dir + "/io";
        throw harness::SuiteError::in_own_words(
            EPROTO, "reading " + file + ", which shows no count of writes: " + harness::quoted(io));
    }
    return Shown{stat[name_end + 2], std::strtoull(io.c_str() + writes_at + 7, nullptr, 10)};
}
#endif

// Watches the program until it is seen waiting for room on its full output:
// "" then, or where nothing can be seen; else why it never was. On Linux
// (qemu's and a loader's processes too, since each runs the program as its
// own) it waits once it sleeps after a write: the kernel counts the write
// that the full output refused, but not a write refused on a descriptor open
// for reading only, so each row waits after one. Twice in a row, since a
// program may sleep for a moment as it ends. Elsewhere nothing shows the
// wait: macOS's libproc counts all of a process's system calls, not its
// writes, which can't tell the wait from the start. There the drain delay
// alone stands, and a program that starts later than it is not caught.
std::string never_seen_waiting(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
#if defined(__linux__)
    if (!processes_are_shown()) {
        return ""; // no /proc, or no count of writes, to see it by
    }
    constexpr unsigned long long kWritesBeforeTheWait = 1;
    int seen = 0;
    int looks = 0;
    for (;;) {
        // Once more after the deadline, as a suite stopped past it has not
        // looked since.
        const bool last_look = std::chrono::steady_clock::now() >= deadline;
        const Shown now = shown(pid);
        ++looks;
        if (now.state == 'Z' || now.state == 'X') {
            return "the program ended without being seen waiting for room: it found room, or "
                   "started too late to find its output full";
        }
        seen = now.state == 'S' && now.writes >= kWritesBeforeTheWait ? seen + 1 : 0;
        if (seen == 2) {
            return "";
        }
        if (last_look) {
            return "the program was never seen waiting for room, asleep after a write twice in "
                   "a row, before its deadline: looked at it " +
                   (looks == 1 ? std::string("once") : std::to_string(looks) + " times") +
                   ", last in state " + std::string(1, now.state) + " after " +
                   std::to_string(now.writes) + " writes";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#else
    (void)pid;
    (void)deadline;
    return "";
#endif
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

// An output of the case's kind, full and non-blocking: the program writes to
// one end, the test reads the other.
class FullOutlet {
  public:
    explicit FullOutlet(const FullCase &c) : case_(c)
    {
        if (c.output == Output::PseudoTerminal || c.output == Output::DevTty) {
            terminal_.emplace();
        } else {
            pipe_.emplace(c.output == Output::Pipe ? harness::Transport::Pipe
                                                   : harness::Transport::Socket);
        }
        harness::set_nonblocking(write_end());
        filled_ = fill(write_end());
        EXPECT_GT(filled_, 0U) << "the output took nothing";
    }
    int read_end() const { return terminal_ ? terminal_->master.get() : pipe_->read.get(); }
    std::size_t filled() const { return filled_; }

    // The full stream into the outlet; with standard error full, standard
    // output refusing, so that the message is what waits.
    harness::Launch launch(int refusing) const
    {
        harness::Launch launch;
        if (case_.stream == Stream::Err) {
            launch.out = refusing;
            launch.err = write_end();
        } else if (case_.output == Output::DevTty) {
            // The case macOS's poll(2) gets wrong: a device it does not support.
            launch.controlling_terminal = terminal_->slave_path;
            launch.out = harness::kDevTty;
        } else {
            launch.out = write_end();
        }
        return launch;
    }

    // The open file that the program shares with the test.
    int shared_file(const harness::Child &child) const
    {
        return case_.output == Output::DevTty ? child.output_file() : write_end();
    }

  private:
    int write_end() const { return terminal_ ? terminal_->slave.get() : pipe_->write.get(); }

    const FullCase &case_;
    std::optional<harness::Pipe> pipe_;
    std::optional<harness::PseudoTerminal> terminal_;
    std::size_t filled_ = 0;
};

class FullOutput : public suite::TableTest<FullCase> {
  public:
    // The outlet's two ends, the refusing /dev/null, and, in the row that
    // has one, what a run with /dev/tty holds beyond a plain run.
    FullOutput()
        : TableTest(std::max(harness::Pipe::kDescriptors, harness::PseudoTerminal::kDescriptors) +
                    harness::Fd::kDescriptors +
                    (GetParam().output == Output::DevTty ? harness::Child::kDevTtyDescriptors : 0))
    {
    }
};

TEST_P(FullOutput, IsWaitedOutWithoutSpinning)
{
    const FullCase &c = GetParam();
    // Every row judges the CPU that the program uses, its start included.
    SKIP_IF(probes::why_missing(Feature::CheapStart));
    SKIP_IF(probes::why_missing(c.needs));
    const FullOutlet outlet(c);
    if (HasFailure()) {
        return;
    }

    // Open for reading only, standard output refuses the line at once, and
    // select(2) finds it ready: a wait on the wrong stream would spin.
    const harness::Fd refusing = harness::open_or_throw("/dev/null", O_RDONLY);
    harness::Launch launch = outlet.launch(refusing.get());
    harness::Child child(suite::on_target(suite::kProgram, launch), launch);
    const int shared = outlet.shared_file(child);

    // No sooner than the drain delay, and once the program is seen waiting
    // for room; only the CPU it uses meanwhile is judged, not the time it
    // takes. Every wait here, the drain's included, ends by the run's one
    // deadline, so that a program that spins or never writes fails the row
    // within it.
    std::this_thread::sleep_for(kDrainDelay);
    if (const std::string unseen = never_seen_waiting(child.pid(), child.deadline());
        !unseen.empty()) {
        ADD_FAILURE() << unseen << ", so the row shows no wait";
    }
    expect_still_nonblocking(shared, "while the program waited");
    const std::string expected = std::string(outlet.filled(), 'f') + c.arrives;
    // The future's destructor waits for the reader, which the deadline
    // bounds, should wait() throw.
    std::future<std::string> reading;
    try {
        reading = std::async(std::launch::async, drain, outlet.read_end(), expected.size(),
                             child.deadline());
    } catch (const std::system_error &e) {
        throw harness::SuiteError(e.code().value(), "starting the thread that drains the output",
                                  "", harness::Draws::Processes);
    }
    const harness::Result r = child.wait();
    expect_still_nonblocking(shared, "by the time the program ended:\n" + r.report());
    const std::string drained = reading.get();

    EXPECT_ENDS_AS(r, c.expected);
    EXPECT_EQ(drained.size(), expected.size()) << "the reader got the wrong number of bytes";
    EXPECT_TRUE(drained == expected)
        << "the text did not arrive whole after the filler; the "
           "reader's last bytes were "
        << harness::quoted(
               drained.substr(drained.size() - std::min<std::size_t>(drained.size(), 64)));
    EXPECT_LT(r.cpu.count(), std::chrono::microseconds(kCpuAllowed).count())
        << "the program used " << r.cpu.count()
        << " us of CPU while its output was full: it spun instead of waiting\n"
        << r.report();
}

INSTANTIATE_TEST_SUITE_P(EachKind, FullOutput, testing::ValuesIn(suite::rows<FullCase>([] {
                             return std::vector<FullCase>{
                                 FullCase{.name = "pipe", .output = Output::Pipe},
                                 FullCase{.name = "pseudo_terminal",
                                          .output = Output::PseudoTerminal,
                                          .needs = {Feature::PseudoTerminal}},
                                 FullCase{.name = "unix_stream_socket",
                                          .output = Output::UnixSocket},
                                 FullCase{.name = "dev_tty_as_controlling_terminal",
                                          .output = Output::DevTty,
                                          .needs = {Feature::PseudoTerminal, Feature::DevTty}},
                                 FullCase{.name = "standard_error_pipe_message",
                                          .output = Output::Pipe,
                                          .stream = Stream::Err,
                                          .expected = suite::fails_with(EBADF),
                                          .arrives = suite::write_error(EBADF)}};
                         })),
                         suite::case_name<FullCase>);

} // namespace
