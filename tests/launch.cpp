// SPDX-License-Identifier: MIT
// The parent's side of a launch: what it prepares before fork, and how it
// waits for the child and collects what it wrote.
#include "launch.hpp"

#include "between_fork_and_exec.hpp"
#include "config.hpp"
#include "failures.hpp"
#include "guard.hpp"
#include "io.hpp"
#include "terminal_stops.hpp"
#include "words.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves declaring it to the program, and macOS's headers don't.
extern char **environ; // NOLINT(readability-redundant-declaration): glibc's do

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
using detail::StartFault;
using detail::StartReport;

// The four pipes, less the go pipe's writing end that the child closes
// first, and its set-up; the parent's listing needs no more.
constexpr int kLaunchPipes = 4 * Pipe::kDescriptors;
static_assert(Child::kStartDescriptors ==
                  kLaunchPipes - Fd::kDescriptors + detail::kSetUpDescriptors,
              "a run needs its pipes and the child's set-up");
static_assert(kLaunchPipes + Fd::kDescriptors <= Child::kStartDescriptors,
              "the listing before fork needs no more than the child's set-up");

[[noreturn]] void throw_errno(const std::string &what)
{
    throw SuiteError(errno, what);
}

// Whole seconds, for a message that can't make a string.
long long seconds_of(std::chrono::milliseconds length) noexcept
{
    return std::chrono::duration_cast<std::chrono::seconds>(length).count();
}

// "30 s", "250 ms"
std::string length_of(std::chrono::milliseconds length)
{
    return length.count() % 1000 == 0 ? std::to_string(length.count() / 1000) + " s"
                                      : std::to_string(length.count()) + " ms";
}

// The descriptor that the child sent over channel, closed on exec; none if
// none came. A failed recvmsg throws SuiteError.
Fd receive_fd(int channel)
{
    detail::FdMessage message;
#if defined(MSG_CMSG_CLOEXEC)
    constexpr int kFlags = MSG_DONTWAIT | MSG_CMSG_CLOEXEC;
#else
    constexpr int kFlags = MSG_DONTWAIT; // macOS: marked below
#endif
    ssize_t n = 0;
    while ((n = recvmsg(channel, &message.msg, kFlags)) == -1 && errno == EINTR) {
    }
    if (n == -1) {
        throw_errno("recvmsg, receiving the /dev/tty that the child sent");
    }
    if (n != 1) {
        return Fd();
    }
    // Cut off, as when the suite is at its descriptor limit: the child did
    // send it, so this is no "never arrived".
    if ((message.msg.msg_flags & MSG_CTRUNC) != 0) {
        throw SuiteError::in_own_words(EMSGSIZE,
                                       "recvmsg, receiving the /dev/tty that the child sent, "
                                       "whose descriptor was cut off (MSG_CTRUNC)");
    }
    const cmsghdr *const cmsg = CMSG_FIRSTHDR(&message.msg);
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
        return Fd();
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    Fd received(fd);
#if !defined(MSG_CMSG_CLOEXEC)
    if (fcntl(received.get(), F_SETFD, FD_CLOEXEC) == -1) {
        throw_errno("fcntl FD_CLOEXEC on the /dev/tty that the child sent");
    }
#endif
    return received;
}

// One above the highest descriptor below limit that is open, asked of
// each number. Not with poll(2), whose POLLNVAL would be quicker: Linux's
// answers it for an O_PATH descriptor, and macOS's for a device such as a
// terminal, open or not, and either would be left open to the program.
int highest_open_below(int limit)
{
    int bound = STDERR_FILENO + 1;
    for (int fd = bound; fd < limit; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            bound = fd + 1;
        }
    }
    return bound;
}

// Where nothing lists the descriptors: how far a scan of each number must
// go to find every one open. What the suite opens lies below the soft limit
// of its time, and so below the larger of today's limits, since the suite
// never lowers its hard limit. What it inherited may lie anywhere, even
// above the hard limit, and nothing but a scan of every number finds it:
// that scan goes up to 2^20, once, the first time it is needed, since an
// inherited descriptor is there from the start.
int scan_bound()
{
    static const int inherited = highest_open_below(1 << 20);
    return std::max(most_descriptors_open(), inherited);
}

// Whether the child marks every descriptor close-on-exec in one call: asked
// once, of a range that holds no descriptor, since the kernel's answer
// stays the same.
bool marks_all_at_once()
{
    static const bool marks = detail::mark_close_on_exec_from(~0U);
    return marks;
}

// One above the highest descriptor open in the process, for the child's
// marking of each: read from the list of the process's own descriptors
// where the system keeps a whole one, else by asking of each number up to
// scan_bound(). Where the child marks them all at once it needs no count,
// and gets the larger limit, should that call fail after all.
int descriptor_bound()
{
    if (marks_all_at_once()) {
        return most_descriptors_open();
    }
    int highest = STDERR_FILENO;
    if (list_descriptors([&highest](int fd) { highest = std::max(highest, fd); }) &&
        highest < INT_MAX) {
        return highest + 1;
    }
    return highest_open_below(scan_bound());
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (auto &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

std::string stream_source(int source)
{
    switch (source) {
    case kClosed:
        return "closed";
    case kCapture:
        return "captured";
    case kDevNull:
        return "/dev/null";
    case kDevTty:
        return "/dev/tty, non-blocking";
    default:
        return "the test's descriptor " + std::to_string(source) + describe_descriptor(source);
    }
}

// The words as a shell would take them, the first few of a long list, then
// the rest of what the launch set. The launch is taken apart field by field:
// a field added to Launch fails to compile here until it is described too.
std::string describe_command(const std::vector<std::string> &words, const Launch &launch)
{
    const auto &[args, name, env, in, out, err, ignored_signals, file_size_limit,
                 controlling_terminal, deadline] = launch;
    (void)args; // among the words
    constexpr std::size_t kShown = 24;
    std::string text;
    for (std::size_t i = 0; i < words.size() && i < kShown; ++i) {
        text += i == 0 ? "" : " ";
        text += shell_word(words[i]);
    }
    if (words.size() > kShown) {
        text += " ...(" + std::to_string(words.size() - kShown) + " more words)";
    }
    text += "\n  with: stdin " + stream_source(in) + ", stdout " + stream_source(out) +
            ", stderr " + stream_source(err);
    text += env ? "\n   and: an environment of " + std::to_string(env->size()) + " variables"
                : "\n   and: the suite's environment";
    if (name) {
        text += "; argv[0] ";
        text += shell_word(*name);
    }
    for (const int sig : ignored_signals) {
        text += "; ignoring " + signal_name(sig);
    }
    if (file_size_limit) {
        text += "; RLIMIT_FSIZE " + std::to_string(*file_size_limit);
    }
    if (!controlling_terminal.empty()) {
        text += "; controlling terminal " + controlling_terminal;
    }
    text += "; a deadline of " + length_of(deadline);
    return text;
}

// The rule of the streams that a source for one of them breaks, or "".
std::string broken_rule(int stream, int source, const Launch &launch)
{
    if (source < kDevTty) {
        return "is no source and no descriptor";
    }
    if (source >= 0 && fcntl(source, F_GETFD) == -1) {
        return "is no descriptor of the caller's that is open";
    }
    if (source == kCapture && stream == STDIN_FILENO) {
        return "is kCapture, which is for standard output and error alone";
    }
    if (source == kDevTty && stream != STDOUT_FILENO) {
        return "is kDevTty, which is for standard output alone";
    }
    if (source == kDevTty && launch.controlling_terminal.empty()) {
        return "is kDevTty without a controlling_terminal, so the child would open the suite's "
               "own /dev/tty";
    }
    return "";
}

// Throws std::invalid_argument, naming the rule, where the launch breaks one.
void refuse_broken_rules(const Launch &launch)
{
    constexpr const char *kStreams[] = {"standard input", "standard output", "standard error"};
    const int sources[] = {launch.in, launch.out, launch.err};
    for (int stream = 0; stream < 3; ++stream) {
        const int source = sources[stream];
        if (const std::string broken = broken_rule(stream, source, launch); !broken.empty()) {
            throw std::invalid_argument("harness::Launch: the source for " +
                                        std::string(kStreams[stream]) + ", " +
                                        std::to_string(source) + ", " + broken);
        }
    }
}

// All that the child needs, made before fork: after it, the child may only
// make async-signal-safe calls.
struct Prepared {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char *> argv;
    std::vector<char *> envp;
    detail::ChildSetup setup;

    Prepared(const std::vector<std::string> &command, const Launch &launch)
        : path(command.front()), args(command)
    {
        // Taken apart field by field, as describe_command does: a field
        // added to Launch fails to compile here too, until the child is
        // given what it needs of it, or it is marked the parent's alone.
        const auto &[more_args, name, given_env, in, out, err, ignored_signals, file_size_limit,
                     controlling_terminal, deadline] = launch;
        (void)deadline; // the parent's alone: Child reads it
        env = given_env ? *given_env : current_environment();
        args.insert(args.end(), more_args.begin(), more_args.end());
        if (name) {
            args.front() = *name;
        }
        argv = c_strings(args);
        envp = c_strings(env);
        setup.path = path.c_str();
        setup.argv = argv.data();
        setup.envp = envp.data();
        setup.streams = {in, out, err};
        if (!controlling_terminal.empty()) {
            setup.controlling_terminal = controlling_terminal.c_str();
        }
        setup.ignored_signals = ignored_signals.data();
        setup.ignored_count = ignored_signals.size();
        if (getrlimit(RLIMIT_CORE, &setup.core) == -1) {
            throw_errno("getrlimit");
        }
        setup.core.rlim_cur = 0;
        if (file_size_limit) {
            if (getrlimit(RLIMIT_FSIZE, &setup.file_size) == -1) {
                throw_errno("getrlimit");
            }
            setup.file_size.rlim_cur = static_cast<rlim_t>(*file_size_limit);
            setup.limit_file_size = true;
        }
    }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
};

// Returns once the child has executed program, which closes the pipe's
// writing end; throws what it sent instead, or at the deadline.
void await_exec(int status_fd, Clock::time_point deadline, std::chrono::milliseconds length,
                const std::string &program)
{
    for (;;) {
        pollfd pfd{status_fd, POLLIN, 0};
        const int ready = poll_until(&pfd, 1, deadline);
        if (ready == 0) {
            throw std::runtime_error("could not start " + program + ": it had not executed it " +
                                     length_of(length) +
                                     " after its start, when the deadline passed");
        }
        if (ready == -1) {
            throw_errno("poll");
        }
        StartReport sent{};
        const ssize_t n = ::read(status_fd, &sent, sizeof sent);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("read the child's start report");
        }
        if (n == 0) {
            return;
        }
        // The child writes its report at once, and no more than a pipe
        // takes whole.
        if (n != static_cast<ssize_t>(sizeof sent)) {
            throw SuiteError::in_own_words(
                EPROTO, "read the child's start report: " + std::to_string(n) + " of its " +
                            std::to_string(sizeof sent) + " bytes came");
        }
        sent.call[sizeof sent.call - 1] = '\0';
        if (sent.fault == StartFault::Machine) {
            throw StartError(sent.error, program, sent.call);
        }
        throw SuiteError(sent.error, std::string(sent.call) + ", in the child before it executes");
    }
}

// Blocks until the child pid has ended, leaving it unreaped, so that its
// pid, and its group's id, can't be reused yet: 0, or waitid's error.
int await_end(pid_t pid) noexcept
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// What look returns for "not yet".
constexpr int kNotYet = -1;

// Calls look until it answers, at least once, then again and again, each
// time a little later, since it follows a SIGKILL, after which the end is
// near: its answer, 0 or an error, or ETIMEDOUT once until has passed. A
// noexcept caller can start no thread, so it can't block instead.
template <typename Look> int look_until(Clock::time_point until, Look look) noexcept
{
    long pause_ns = 100'000;
    for (;;) {
        if (const int answer = look(); answer != kNotYet) {
            return answer;
        }
        if (Clock::now() >= until) {
            return ETIMEDOUT;
        }
        const timespec pause{0, pause_ns};
        (void)nanosleep(&pause, nullptr);
        pause_ns = std::min(2 * pause_ns, 10'000'000L);
    }
}

// As await_end, for at most length: ETIMEDOUT once it has passed.
int await_end_within(pid_t pid, std::chrono::milliseconds length) noexcept
{
    return look_until(Clock::now() + length, [pid] {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == -1) {
            if (errno != EINTR) {
                return errno;
            }
        }
        return info.si_pid == pid ? 0 : kNotYet;
    });
}

// Reaps the child pid by until, with waitpid(2) alone, for a caller that
// waitid has failed: 0 once it is reaped, ETIMEDOUT once until has passed,
// or waitpid's error.
int reap_by(pid_t pid, Clock::time_point until) noexcept
{
    return look_until(until, [pid] {
        int ignored = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid, &ignored, WNOHANG)) == -1) {
            if (errno != EINTR) {
                return errno;
            }
        }
        return reaped == pid ? 0 : kNotYet;
    });
}

// Why the leader pid is left unreaped, where the guard could not be told to
// forget its run, as cause says. The guard would kill the group's id once
// the suite has ended; unreaped, the leader keeps the id the group's.
std::string left_unreaped(const std::string &cause, const std::string &program, pid_t pid)
{
    const std::string lest = "lest the guard kill a group id that another may hold by then";
    return "the guard could not be told to forget the run (" + cause + "), so " + program +
           " (pid " + std::to_string(pid) + ") is left unreaped, " + lest;
}

// Says on standard error that the leader pid, which runs program, is left
// unreaped, since the guard could not be told to forget its run.
void say_left_unreaped(const char *cause, const char *program, pid_t pid) noexcept
{
    try {
        (void)std::fprintf(stderr, "goodrecord_tests: %s\n",
                           left_unreaped(cause, program, pid).c_str());
    } catch (...) {
        (void)std::fprintf(stderr,
                           "goodrecord_tests: the guard could not be told to forget the run "
                           "(%s), so %s (pid %ld) is left unreaped\n",
                           cause, program, static_cast<long>(pid));
    }
}

// For a caller that can throw nothing: tells the guard to forget the run of
// pid, which runs program, and whether it could. Where it couldn't, says so
// on standard error, and that the leader is left unreaped.
bool forgets_or_says(pid_t pid, const char *program) noexcept
{
    try {
        guard::forget_run(pid);
        return true;
    } catch (const std::exception &e) {
        say_left_unreaped(e.what(), program, pid);
    } catch (...) {
        say_left_unreaped("for a reason unknown", program, pid);
    }
    return false;
}

// For end_now, where waitid failed with error after SIGKILL to the group of
// pid, which runs program: reaps it by until all the same.
//
// waitid can't say whether the leader has ended. waitpid can, but only by
// reaping it, and the guard must not signal the group after that: so the
// guard forgets a run it was told of first, and the leader is left unreaped
// where it can't be told. The SIGKILL has ended the leader by then, unless it
// is stuck in the kernel. Nothing can be thrown from here.
void reap_unseen(pid_t pid, const char *program, bool was_watched, int error,
                 Clock::time_point until) noexcept
{
    if (was_watched && !forgets_or_says(pid, program)) {
        return;
    }
    const int reap_error = reap_by(pid, until);
    if (reap_error == 0 || reap_error == ECHILD) {
        return;
    }
    // Still unreaped, so the group's id is still the group's: the guard may
    // know of it again.
    bool watched = true;
    try {
        guard::watch_run(pid);
    } catch (...) {
        watched = false;
    }
    char reaped[128];
    if (reap_error == ETIMEDOUT) {
        (void)std::snprintf(reaped, sizeof reaped, "nor reaped within %lld s of it",
                            seconds_of(Child::kEndAfterKill));
    } else {
        (void)std::snprintf(reaped, sizeof reaped, "nor reaped (waitpid: %s)",
                            std::strerror(reap_error));
    }
    (void)std::fprintf(stderr,
                       "goodrecord_tests: %s (pid %ld) could not be waited for after SIGKILL to "
                       "its group (waitid: %s), %s, and is left unreaped%s\n",
                       program, static_cast<long>(pid), std::strerror(error), reaped,
                       watched ? " to the guard" : ", which the guard can't be told of");
}

// Whether the child pid has ended, left unreaped, without waiting. A look
// that fails is the suite's own failure, not a "no": taken for one, it would
// call a program that had ended a time-out. After ECHILD there is nothing
// left to end or reap, so pid becomes -1.
bool has_ended(pid_t &pid)
{
    const int error = await_end_within(pid, std::chrono::milliseconds(0));
    if (error == 0 || error == ETIMEDOUT) {
        return error == 0;
    }
    if (error == ECHILD) {
        pid = -1;
    }
    throw SuiteError(error, "waitid, looking once more whether the program had ended");
}

// Appends what a ready capture pipe holds to sink; closes it at its end.
// Should the read fail, the stream holds less than the program wrote: the
// run can't say what that was.
void read_ready(const pollfd &pfd, Fd &fd, std::string &sink, const char *stream)
{
    if (!fd.is_open() || pfd.revents == 0) {
        return;
    }
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
        fd.reset();
    } else if (errno != EINTR) {
        throw_errno(std::string("read the program's ") + stream);
    }
}

} // namespace

std::vector<std::string> environment_with(const std::vector<std::string> &settings)
{
    std::vector<std::string> env = current_environment();
    for (const std::string &setting : settings) {
        const std::string prefix = setting.substr(0, setting.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    return env;
}

std::string Result::describe() const
{
    if (timed_out) {
        return "did not finish within its deadline of " + length_of(deadline) +
               ", and its group was killed";
    }
    if (exited) {
        return "exited with status " + std::to_string(status);
    }
    return "killed by " + signal_name(signal) + " (" + strsignal(signal) + ")";
}

std::string Result::report() const
{
    return "   ran: " + command + "\n ended: " + describe() +
           "\nstdout: " + (out_captured ? quoted(out) : "not captured") +
           "\nstderr: " + (err_captured ? quoted(err) : "not captured") + "\n";
}

Child::Child(const std::vector<std::string> &command, const Launch &launch)
{
    if (command.empty()) {
        throw std::invalid_argument("harness::Child: empty command");
    }
    refuse_broken_rules(launch);
    program_ = command.front();
    try {
        start(command, launch);
    } catch (const SuiteError &e) {
        rethrow_naming(e, program_);
    }
}

void Child::start(const std::vector<std::string> &command, const Launch &launch)
{
    Prepared prepared(command, launch);
    std::vector<std::string> words = command;
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    command_ = describe_command(words, launch);
    out_captured_ = launch.out == kCapture;
    err_captured_ = launch.err == kCapture;
    Pipe out_pipe;
    Pipe err_pipe;
    Pipe exec_status; // carries a StartReport if exec fails; EOF means it succeeded
    Pipe go;
    std::optional<Pipe> tty_channel; // with kDevTty: that file, for its flags
    if (launch.out == kDevTty) {
        tty_channel.emplace(Transport::Socket);
    }
    prepared.setup.captures = {-1, out_pipe.write.get(), err_pipe.write.get()};
    prepared.setup.tty_channel = tty_channel ? tty_channel->write.get() : -1;
    prepared.setup.exec_status = exec_status.write.get();
    prepared.setup.go = go.read.get();
    prepared.setup.go_sender = go.write.get();

    // Last before fork, once the launch's pipes are made: what the suite
    // inherited lies at or below the count, and what it made is closed on
    // exec.
    prepared.setup.descriptor_limit = descriptor_bound();
    sigset_t mask;
    if (const int error = block_terminal_stops(mask); error != 0) {
        throw SuiteError(error, "pthread_sigmask, blocking the terminal's stops for fork");
    }

    deadline_length_ = launch.deadline;
    deadline_ = Clock::now() + launch.deadline;
    pid_ = fork();
    const int fork_error = errno;
    if (pid_ == 0) {
        detail::become(prepared.setup);
    }
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (pid_ == -1) {
        throw SuiteError(fork_error, "fork", "", Draws::Processes);
    }
    out_ = std::move(out_pipe.read);
    err_ = std::move(err_pipe.read);
    out_pipe.write.reset();
    err_pipe.write.reset();
    exec_status.write.reset();
    go.read.reset();
    if (tty_channel) {
        tty_channel->write.reset();
    }

    // No destructor runs after a constructor throws.
    try {
        guard::watch_run(pid_);
        watched_ = true;
        const char word = 'g';
        ssize_t n = 0;
        while ((n = ::write(go.write.get(), &word, 1)) == -1 && errno == EINTR) {
        }
        if (n != 1) {
            throw_errno("telling the child to go on");
        }
        await_exec(exec_status.read.get(), deadline_, deadline_length_, program_);
        if (tty_channel) {
            output_file_ = receive_fd(tty_channel->read.get());
            if (!output_file_.is_open()) {
                throw std::runtime_error("started " + program_ +
                                         ", but the /dev/tty that it opened as its standard "
                                         "output never arrived");
            }
        }
    } catch (...) {
        end_now();
        throw;
    }
}

Child::~Child()
{
    end_now();
}

Result Child::wait(const std::function<void()> &before_reap)
{
    if (pid_ == -1) {
        throw std::logic_error("harness::Child::wait: the child has already been reaped");
    }
    Result result;
    result.command = command_;
    result.deadline = deadline_length_;
    result.out_captured = out_captured_;
    result.err_captured = err_captured_;
    try {
        collect(result);
        reap(result, before_reap);
    } catch (const SuiteError &e) {
        // The destructor ends and reaps the child.
        rethrow_naming(e, program_);
    }
    return result;
}

void Child::collect(Result &result)
{
    while (out_.is_open() || err_.is_open()) {
        // poll(2) ignores a negative descriptor, one already at its end.
        std::array<pollfd, 2> fds{{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
        const int ready = poll_until(fds.data(), fds.size(), deadline_);
        if (ready == 0) {
            kill_group();
            result.timed_out = true;
            return;
        }
        if (ready == -1) {
            throw_errno("poll");
        }
        read_ready(fds[0], out_, result.out, "standard output");
        read_ready(fds[1], err_, result.err, "standard error");
    }
}

// Blocks, on a thread of its own, until the child has ended, leaving it
// unreaped; until the deadline, after which its group is killed and the end
// is near. Whether it ended in time. A leader that outlives the kill by
// kEndAfterKill, or can't be waited for, is thrown as a SuiteError; the
// destructor tries again to end and reap it.
bool Child::ends_by(Clock::time_point deadline)
{
    // The thread's share of the answer outlives this call, should the
    // leader never end: it is detached, not joined.
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> ended = answer->get_future();
    try {
        std::thread([pid = pid_, answer] { answer->set_value(await_end(pid)); }).detach();
    } catch (const std::system_error &e) {
        // Such as EAGAIN under a limit on processes: the child is still
        // ours, and is ended and reaped by the caller.
        throw SuiteError(e.code().value(), "starting the thread that waits for the program", "",
                         Draws::Processes);
    }
    // Past the deadline the thread may not have looked yet, as after the
    // suite was stopped past it: so one last look of this thread's own.
    const bool in_time = ended.wait_until(deadline) == std::future_status::ready || has_ended(pid_);
    if (!in_time) {
        kill_group();
        if (ended.wait_for(kEndAfterKill) != std::future_status::ready) {
            throw SuiteError::in_own_words(
                ETIMEDOUT, "waiting for the program's end, which had not come " +
                               length_of(kEndAfterKill) + " after SIGKILL to its group");
        }
    }
    if (const int error = ended.get(); error != 0) {
        if (error == ECHILD) {
            pid_ = -1; // nothing is left to end or reap
        }
        throw SuiteError(error, "waitid");
    }
    return in_time;
}

void Child::reap(Result &result, const std::function<void()> &before_reap)
{
    if (!ends_by(deadline_)) {
        result.timed_out = true;
    }
    // However the leader ended, what it left in its group ends too: a
    // process that holds none of the captured streams would outlive the
    // test otherwise. Until the leader is reaped, no other group can take
    // the group's id.
    kill_group();
    if (before_reap) {
        before_reap();
    }
    if (watched_) {
        try {
            guard::forget_run(pid_);
        } catch (const SuiteError &e) {
            const std::string step = left_unreaped(e.step(), "the program", pid_);
            pid_ = -1; // and left so: the destructor must not reap it either
            throw e.retold(step);
        }
    }
    int wait_status = 0;
    rusage usage{};
    while (wait4(pid_, &wait_status, 0, &usage) == -1) {
        if (errno != EINTR) {
            if (errno == ECHILD) {
                pid_ = -1; // as for waitid
            }
            throw_errno("wait4");
        }
    }
    pid_ = -1;

    using std::chrono::microseconds;
    using std::chrono::seconds;
    for (const timeval &t : {usage.ru_utime, usage.ru_stime}) {
        result.cpu += seconds(t.tv_sec) + microseconds(t.tv_usec);
    }
    if (WIFEXITED(wait_status)) {
        result.exited = true;
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
}

// Until the child is reaped its pid can't be reused, so neither can the
// group's id, which is that pid.
void Child::kill_group() const
{
    if (kill(-pid_, SIGKILL) == -1) {
        (void)kill(pid_, SIGKILL); // it failed before making its group
    }
}

void Child::end_now() noexcept
{
    if (pid_ != -1) {
        kill_group();
        const Clock::time_point until = Clock::now() + kEndAfterKill;
        const int error = await_end_within(pid_, kEndAfterKill);
        if (error == 0) {
            if (!watched_ || forgets_or_says(pid_, program_.c_str())) {
                int ignored = 0;
                while (waitpid(pid_, &ignored, 0) == -1 && errno == EINTR) {
                }
            }
        } else if (error == ETIMEDOUT) {
            // Nothing can be thrown from here. Where the guard knows of the
            // run, it kills its group once the suite has ended. Where it
            // could not be told of it, it can't be now: a lost message makes
            // each later one fail.
            (void)std::fprintf(stderr,
                               "goodrecord_tests: %s (pid %ld) had not ended %lld s after "
                               "SIGKILL to its group, and is left unreaped%s\n",
                               program_.c_str(), static_cast<long>(pid_), seconds_of(kEndAfterKill),
                               watched_ ? " to the guard" : ", which the guard can't be told of");
        } else if (error != ECHILD) {
            reap_unseen(pid_, program_.c_str(), watched_, error, until);
        }
        pid_ = -1;
    }
    out_.reset();
    err_.reset();
    output_file_.reset();
}

Result run(const std::vector<std::string> &command, const Launch &launch)
{
    return Child(command, launch).wait();
}

} // namespace harness
