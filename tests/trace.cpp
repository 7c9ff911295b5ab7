// SPDX-License-Identifier: MIT
#include "trace.hpp"

#include "config.hpp"
#include "failures.hpp"
#include "io.hpp"
#include "programs.hpp"
#include "words.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trace {

namespace {

// The pid that strace -f puts before a line, and the rest of the line; a
// pid of 0 where there is none.
std::pair<pid_t, std::string> split_pid(const std::string &line)
{
    const std::size_t digits = line.find_first_not_of("0123456789");
    pid_t pid = 0;
    if (digits != 0 && digits != std::string::npos) {
        pid = static_cast<pid_t>(std::stol(line.substr(0, digits)));
    }
    const std::size_t rest = line.find_first_not_of("0123456789 ");
    return {pid, rest == std::string::npos ? "" : line.substr(rest)};
}

// The call that a line without its pid shows, if it shows one.
std::optional<Call> call_of(const std::string &line)
{
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line.rfind("---", 0) == 0 ||
        line.find("resumed>") != std::string::npos) {
        return std::nullopt;
    }
    const std::size_t equals = line.rfind(" = ");
    std::string args = line.substr(paren + 1, equals - paren - 1);
    args.erase(args.find_last_not_of(' ') + 1); // strace's padding before " = "
    return Call{line.substr(0, paren), args,
                equals == std::string::npos ? "" : line.substr(equals + 3)};
}

} // namespace

bool Call::injected() const
{
    const std::string mark = "(INJECTED)";
    return result.size() >= mark.size() &&
           result.compare(result.size() - mark.size(), mark.size(), mark) == 0;
}

std::vector<Call> parse(const std::string &log)
{
    std::vector<Call> calls;
    for (const std::string &line : harness::lines_of(log)) {
        if (std::optional<Call> call = call_of(split_pid(line).second)) {
            calls.push_back(std::move(*call));
        }
    }
    return calls;
}

std::optional<Stop> StopFinder::line(const std::string &line)
{
    const auto [pid, rest] = split_pid(line);
    if (rest.rfind("--- stopped by ", 0) == 0) {
        const auto last = last_calls_.find(pid);
        return Stop{pid, last == last_calls_.end() ? "" : last->second};
    }
    if (const std::optional<Call> call = call_of(rest)) {
        last_calls_[pid] = call->name;
    }
    return std::nullopt;
}

std::vector<Stop> stops(const std::string &log)
{
    std::vector<Stop> found;
    StopFinder finder;
    for (const std::string &line : harness::lines_of(log)) {
        if (std::optional<Stop> stop = finder.line(line)) {
            found.push_back(std::move(*stop));
        }
    }
    return found;
}

namespace {

using Clock = std::chrono::steady_clock;

// The log as it comes, a whole line at a time: at each stop that a line
// shows, on_stop is called, then the stopped process is sent SIGCONT. What
// on_stop throws the first time is kept, since strace must go on writing
// the log, and the run must go on to its end.
//
// A stop's line names the stopped process by its pid, which may be another
// process's by the time the line is read: the tracee may have been killed at
// the deadline and reaped by strace, and its pid taken, by another test's
// stopped tracee, say. So the SIGCONT goes to the run's group instead, whose
// id is its leader's pid, strace's. No process can take that id while strace
// is unreaped, and only the run's own processes are in the group. Each
// SIGCONT is sent before the leader is reaped: stop_acting() waits for one
// being sent, and is called before the reap however the run ends. A stop
// logged after the leader has ended needs none, since strace ends only once
// its tracees have, or once killed with them. The group's processes that
// are not stopped take no notice of a SIGCONT, and a fault stops no other.
class LiveLog {
  public:
    explicit LiveLog(const StopHandler &on_stop) : on_stop_(on_stop) {}

    void take(const char *bytes, std::size_t count)
    {
        text_.append(bytes, count);
        for (std::size_t end = text_.find('\n', looked_at_); end != std::string::npos;
             end = text_.find('\n', looked_at_)) {
            const std::optional<Stop> stop =
                finder_.line(text_.substr(looked_at_, end - looked_at_));
            looked_at_ = end + 1;
            if (stop && stop->pid > 0) {
                act_on(*stop);
            }
        }
    }

    // Stops are acted on from now on, by signalling group.
    void act_for(pid_t group)
    {
        const std::lock_guard<std::mutex> lock(acting_);
        group_ = group;
    }

    // No stop is acted on from now on, nor is one being acted on.
    void stop_acting()
    {
        const std::lock_guard<std::mutex> lock(acting_);
        group_ = 0;
    }

    const std::string &text() const { return text_; }
    const std::string &stop_error() const { return stop_error_; }

  private:
    void act_on(const Stop &stop)
    {
        const std::lock_guard<std::mutex> lock(acting_);
        if (group_ == 0) {
            return;
        }
        // Its pid may be another process's by now too, which on_stop would
        // act on instead. A process in the run's group is still the run's:
        // no process of another run joins it.
        const pid_t group = getpgid(stop.pid);
        const int error = errno;
        if (group != group_) {
            keep_error(stop, "the stopped process is no longer the run's: " +
                                 (group == -1 ? std::string("getpgid: ") + std::strerror(error)
                                              : "its group is " + std::to_string(group) +
                                                    ", not the run's " + std::to_string(group_)));
        } else {
            try {
                if (on_stop_) {
                    on_stop_(stop);
                }
            } catch (...) {
                keep_error(stop, "the stop handler threw: " +
                                     harness::what_was_thrown(std::current_exception()));
            }
        }
        (void)kill(-group_, SIGCONT);
    }

    // Keeps what went wrong at stop, the first time.
    void keep_error(const Stop &stop, const std::string &what)
    {
        if (stop_error_.empty()) {
            stop_error_ = "at the stop of pid " + std::to_string(stop.pid) + " after " +
                          (stop.last_call.empty() ? "no call" : stop.last_call) + ", " + what;
        }
    }

    const StopHandler &on_stop_;
    std::mutex acting_;
    pid_t group_ = 0; // the run's while stops are acted on, else 0
    std::string text_;
    std::size_t looked_at_ = 0; // the text before it is whole lines, already looked at
    StopFinder finder_;
    std::string stop_error_;
};

// Stops acting on the log's stops when it goes: declared after the run, so
// that no stop is acted on once the run is reaped, however the caller ends.
class ActingUntilReaped {
  public:
    explicit ActingUntilReaped(LiveLog &log) : log_(log) {}
    ~ActingUntilReaped() { log_.stop_acting(); }
    ActingUntilReaped(const ActingUntilReaped &) = delete;
    ActingUntilReaped &operator=(const ActingUntilReaped &) = delete;

  private:
    LiveLog &log_;
};

// How long past the run's deadline the log may stay open: the run's leader
// may take kEndAfterKill to end once it is killed at the deadline, and the
// suite's own writer closes once the run has been reaped.
constexpr std::chrono::milliseconds kLogAfterDeadline = 2 * harness::Child::kEndAfterKill;

// "10 s", for a message.
std::string seconds(std::chrono::milliseconds length)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(length).count()) + " s";
}

// Gives log what fd gives until every writer has closed it, at the latest
// kLogAfterDeadline past the run's deadline. A log that poll or read fails
// on, or that is still open then, would be taken for a whole one: each
// throws SuiteError instead.
void read_log(int fd, Clock::time_point run_deadline, LiveLog &log)
{
    const Clock::time_point deadline = run_deadline + kLogAfterDeadline;
    char buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // poll_until looks once more past the deadline: what came while a
        // stop was acted on, the end included, is no log still open.
        const int ready = harness::poll_until(&pfd, 1, deadline);
        if (ready == 0) {
            throw harness::SuiteError::in_own_words(
                ETIMEDOUT, "reading strace's log, which was still open " +
                               seconds(kLogAfterDeadline) + " after the run's deadline had passed");
        }
        if (ready == -1) {
            throw harness::SuiteError(errno, "poll on strace's log");
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            log.take(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return;
        } else if (errno != EINTR && errno != EAGAIN) {
            throw harness::SuiteError(errno, "read strace's log");
        }
    }
}

Traced traced_run(const std::string &program, const std::vector<std::string> &options,
                  harness::Launch launch, std::vector<std::string> settings,
                  const StopHandler &on_stop)
{
    const harness::TempDir dir;
    const std::string fifo = dir.file("trace");
    if (mkfifo(fifo.c_str(), 0600) == -1) {
        throw harness::SuiteError(errno, "mkfifo " + fifo);
    }
    std::vector<std::string> command{config::kStrace, "-qq", "-o", fifo};
    command.insert(command.end(), options.begin(), options.end());
    const std::vector<std::string> target = programs::on_target(program, launch);
    command.insert(command.end(), target.begin(), target.end());
    // LeakSanitizer can't run under ptrace; the rest of a sanitized build's
    // checks still do. Other builds ignore the variable.
    settings.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    launch.env = harness::environment_with(settings);

    // The reading end opens at once when non-blocking. A writing end of the
    // suite's own, open until strace has ended, keeps the reader from
    // seeing an end before strace has opened the log, or if it never does.
    const harness::Fd reader = harness::open_or_throw(fifo, O_RDONLY | O_NONBLOCK);
    LiveLog log(on_stop);
    // Each is declared before the next, so that should anything throw, no
    // stop is acted on any more, then the run is ended and reaped, then the
    // writer closes, so that the reader sees the end it waits for and is
    // joined.
    std::future<void> reading;
    harness::Fd writer = harness::open_or_throw(fifo, O_WRONLY);
    harness::Child run(command, launch);
    const ActingUntilReaped acting(log);
    // The reader starts once the run's group is known; strace waits for it
    // should the log fill the FIFO first.
    log.act_for(run.pid());
    try {
        reading =
            std::async(std::launch::async, read_log, reader.get(), run.deadline(), std::ref(log));
    } catch (const std::system_error &e) {
        throw harness::SuiteError(e.code().value(), "starting the thread that reads strace's log",
                                  "", harness::Draws::Processes);
    }
    harness::Result result = run.wait([&log] { log.stop_acting(); });
    writer.reset();
    reading.get();
    return {std::move(result), log.text(), log.stop_error()};
}

} // namespace

Traced run_traced(const std::string &program, const std::vector<std::string> &options,
                  harness::Launch launch, std::vector<std::string> settings,
                  const StopHandler &on_stop)
{
    try {
        return traced_run(program, options, std::move(launch), std::move(settings), on_stop);
    } catch (const harness::SuiteError &e) {
        harness::rethrow_naming(e, config::kStrace);
    }
}

const std::vector<std::string> kWaitCalls{"select", "pselect6", "_newselect", "pselect6_time64"};
const std::vector<std::string> kPollCalls{"poll", "ppoll", "ppoll_time64"};

std::string optional_calls(const std::vector<std::string> &names)
{
    std::string set;
    for (const std::string &name : names) {
        set += (set.empty() ? "?" : ",?") + name;
    }
    return set;
}

std::vector<std::string> output_call_options()
{
    // poll is traced too, so that a wait with it shows up among the calls.
    return {"-f", "-e",
            "trace=write,close," + optional_calls(kPollCalls) + "," + optional_calls(kWaitCalls)};
}

} // namespace trace
