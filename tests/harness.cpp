// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include "config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// POSIX leaves declaring it to the program, and macOS's headers don't.
extern char **environ; // NOLINT(readability-redundant-declaration): glibc's do

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(config::kDeadlineSeconds);

[[noreturn]] void throw_errno(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void set_cloexec(int fd)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        throw_errno("fcntl");
    }
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// In the child: a new session, with the terminal at path as its controlling
// terminal (TIOCSCTTY: the BSDs don't take one on open alone). nullptr, or
// the call that failed.
const char *take_terminal(const char *path)
{
    if (setsid() == -1) {
        return "setsid";
    }
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        return "open the terminal";
    }
    const bool taken = ioctl(fd, TIOCSCTTY, 0) != -1;
    const int error = errno;
    ::close(fd);
    errno = error;
    return taken ? nullptr : "ioctl TIOCSCTTY";
}

// One byte of data, and room for the one descriptor that SCM_RIGHTS carries.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};

    FdMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

// Sends a copy of fd over channel, so that the caller can read the flags of
// the open file that the child uses.
bool send_fd(int channel, int fd)
{
    FdMessage message;
    cmsghdr *const cmsg = CMSG_FIRSTHDR(&message.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    return sendmsg(channel, &message.msg, 0) == 1;
}

// The descriptor that send_fd sent, or -1 if none came.
int receive_fd(int channel)
{
    FdMessage message;
    if (recvmsg(channel, &message.msg, MSG_DONTWAIT) != 1) {
        return -1;
    }
    const cmsghdr *const cmsg = CMSG_FIRSTHDR(&message.msg);
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

// Async-signal-safe, unlike signal(): the tests may fork with a thread running.
void set_disposition(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    (void)sigaction(sig, &action, nullptr);
}

// Raises each soft limit below what the suite needs to that floor: as far as
// the hard limit allows, or further where the suite may raise that too. A
// limit that stays lower is named on standard error, since the tests that
// meet it will fail.
void raise_limits()
{
    using Resource = decltype(RLIMIT_FSIZE);
    struct Floor {
        Resource resource;
        const char *name;
        rlim_t at_least;
    };
    constexpr rlim_t kMiB = rlim_t{1024} * 1024;
    const Floor floors[] = {
        {RLIMIT_FSIZE, "RLIMIT_FSIZE", RLIM_INFINITY}, // the tests' files, traces and installs
        {RLIMIT_CPU, "RLIMIT_CPU", RLIM_INFINITY},     // the suite's, under valgrind too
        {RLIMIT_DATA, "RLIMIT_DATA", RLIM_INFINITY},   // and the address space: a sanitizer's
        {RLIMIT_AS, "RLIMIT_AS", RLIM_INFINITY},       // runtime reserves terabytes
        {RLIMIT_STACK, "RLIMIT_STACK", 8 * kMiB},      // Linux gives a quarter to exec's arguments
        {RLIMIT_NOFILE, "RLIMIT_NOFILE", 64},
    };
    for (const Floor &floor : floors) {
        rlimit limit{};
        if (getrlimit(floor.resource, &limit) == -1 || limit.rlim_cur >= floor.at_least) {
            continue;
        }
        const rlimit wanted{floor.at_least, std::max(limit.rlim_max, floor.at_least)};
        if (setrlimit(floor.resource, &wanted) == 0) {
            continue;
        }
        const std::string why = std::strerror(errno);
        const rlimit allowed{std::min(limit.rlim_max, floor.at_least), limit.rlim_max};
        (void)setrlimit(floor.resource, &allowed);
        if (allowed.rlim_cur < floor.at_least) {
            std::cerr << "goodrecord_tests: the parent's hard " << floor.name << " of "
                      << allowed.rlim_cur << " can't be raised (" << why
                      << "); tests that need more will fail\n";
        }
    }
}

// The process state that the suite itself relies on, set up before any test
// runs instead of taken from whoever started it. Each child gets its own in
// set_up().
struct SuiteSetUp {
    SuiteSetUp()
    {
        // Each child is reaped by its pid, which an ignored SIGCHLD forbids; a
        // test's write to a pipe whose reader has gone fails instead of ending
        // the suite. The suite needs no particular signal mask: each child
        // sets its own.
        set_disposition(SIGCHLD, SIG_DFL);
        set_disposition(SIGPIPE, SIG_IGN);
        // GoogleTest reports on standard output and error. Were one closed,
        // the first file that a test opens would take its number, and the
        // report with it. Standard input the suite never reads.
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
                const int null = ::open("/dev/null", O_RDWR);
                if (null != -1 && null != fd) {
                    (void)dup2(null, fd);
                    ::close(null);
                }
            }
        }
        raise_limits();
        // The files and directories the suite makes are its own to read,
        // write and enter, whatever mask it was given for others.
        const mode_t mask = umask(0);
        umask(mask & ~static_cast<mode_t>(S_IRWXU));
    }
} const kSuiteSetUp;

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

// All that the child needs, made before fork: after it, the child may only
// make async-signal-safe calls.
struct Prepared {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char *> argv;
    std::vector<char *> envp;
    std::optional<rlimit> fsize;
    rlimit no_core{};

    Prepared(const std::vector<std::string> &command, const Launch &launch)
        : path(command.front()), args(command),
          env(launch.env ? *launch.env : current_environment())
    {
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        argv = c_strings(args);
        envp = c_strings(env);
        if (launch.file_size_limit) {
            rlimit limit{};
            if (getrlimit(RLIMIT_FSIZE, &limit) == -1) {
                throw_errno("getrlimit");
            }
            limit.rlim_cur = static_cast<rlim_t>(*launch.file_size_limit);
            fsize = limit;
        }
        if (getrlimit(RLIMIT_CORE, &no_core) == -1) {
            throw_errno("getrlimit");
        }
        no_core.rlim_cur = 0;
    }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
};

// The child's ends of the pipes between it and the caller.
struct ChildEnds {
    int out;         // capture pipe for standard output
    int err;         // capture pipe for standard error
    int tty_channel; // with kDevTty: where that file is sent
    int exec_status; // a StartFailure, if the program can't be started
};

// What the child sends when it can't become the program.
struct StartFailure {
    int error;
    char call[40]; // the call that failed
};

// Higher than every signal number of the systems the tests run on; sigaction
// refuses the numbers in between that are no signal.
constexpr int kSignalLimit = 65;

// In the child: every signal unblocked and at its default action but those
// that the launch ignores. A blocked or ignored signal survives exec, so the
// program would otherwise inherit whatever the suite's own parent chose.
const char *set_signals(const Launch &launch)
{
    for (int sig = 1; sig < kSignalLimit; ++sig) {
        set_disposition(sig, SIG_DFL);
    }
    for (const int sig : launch.ignored_signals) {
        set_disposition(sig, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, nullptr) == -1 ? "sigprocmask" : nullptr;
}

// A copy of fd above the standard streams, closed on exec.
int above_standard_streams(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// In the child: where one standard stream comes from, as a descriptor above
// 2 that is closed on exec, or -1 for a stream that starts closed. Above 2,
// putting one stream in place can't overwrite the source of another, and
// dup2 always makes a new copy, which exec leaves open. nullptr, or the call
// that failed.
const char *find_source(int plan, int capture_end, int tty_channel, int &source)
{
    source = -1;
    int opened = -1;
    const char *call = nullptr;
    switch (plan) {
    case kClosed:
        return nullptr;
    case kDevNull:
        opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        call = "open /dev/null";
        break;
    case kDevTty:
        opened = ::open("/dev/tty", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        call = "open /dev/tty";
        if (opened != -1 && !send_fd(tty_channel, opened)) {
            ::close(opened);
            return "sendmsg";
        }
        break;
    default:
        source = above_standard_streams(plan == kCapture ? capture_end : plan);
        return source == -1 ? "fcntl F_DUPFD_CLOEXEC" : nullptr;
    }
    if (opened == -1) {
        return call;
    }
    source = above_standard_streams(opened);
    const int error = errno;
    ::close(opened);
    errno = error;
    return source == -1 ? "fcntl F_DUPFD_CLOEXEC" : nullptr;
}

// In the child: standard input, output and error as the launch plans them.
const char *place_streams(const Launch &launch, const ChildEnds &ends)
{
    const std::array<int, 3> plans{launch.in, launch.out, launch.err};
    const std::array<int, 3> captures{-1, ends.out, ends.err};
    std::array<int, 3> sources{-1, -1, -1};
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (const char *failed = find_source(plans[i], captures[i], ends.tty_channel, sources[i])) {
            return failed;
        }
    }
    for (int target = 0; target < 3; ++target) {
        const int source = sources[static_cast<std::size_t>(target)];
        if (source == -1 ? ::close(target) == -1 && errno != EBADF : dup2(source, target) == -1) {
            return source == -1 ? "close" : "dup2";
        }
    }
    return nullptr;
}

// In the child: all but the exec. nullptr, or the call that failed.
const char *set_up(const Prepared &p, const Launch &launch, const ChildEnds &ends)
{
    // A group of its own, which the deadline kills whole; a new session is
    // one too.
    if (launch.controlling_terminal.empty()) {
        if (setpgid(0, 0) == -1) {
            return "setpgid";
        }
    } else if (const char *failed = take_terminal(launch.controlling_terminal.c_str())) {
        return failed;
    }
    if (const char *failed = set_signals(launch)) {
        return failed;
    }
    // A program that a test kills on purpose leaves no core file behind.
    if (setrlimit(RLIMIT_CORE, &p.no_core) == -1) {
        return "setrlimit RLIMIT_CORE";
    }
    if (p.fsize && setrlimit(RLIMIT_FSIZE, &*p.fsize) == -1) {
        return "setrlimit RLIMIT_FSIZE";
    }
    return place_streams(launch, ends);
}

// In the child: becomes the program, or reports why not and exits 127.
[[noreturn]] void become(const Prepared &p, const Launch &launch, const ChildEnds &ends)
{
    // Above the standard streams, where placing them leaves it alone.
    const int status = above_standard_streams(ends.exec_status);
    const char *failed = status == -1 ? "fcntl F_DUPFD_CLOEXEC" : set_up(p, launch, ends);
    if (failed == nullptr) {
        execve(p.path.c_str(), p.argv.data(), p.envp.data());
        failed = "execve";
    }
    StartFailure report{errno, {}};
    for (std::size_t i = 0; i + 1 < sizeof report.call && failed[i] != '\0'; ++i) {
        report.call[i] = failed[i];
    }
    (void)!::write(status == -1 ? ends.exec_status : status, &report, sizeof report);
    _exit(127);
}

// Milliseconds left until deadline, for poll(2); 0 once it has passed.
int ms_until(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

// Nothing once the child has executed the program (exec closes the pipe's
// write end), else why it could not, or a timeout at the deadline.
std::optional<StartFailure> await_exec(int status_fd, Clock::time_point deadline)
{
    for (;;) {
        const int left = ms_until(deadline);
        if (left == 0) {
            return StartFailure{ETIMEDOUT, "exec, before the deadline"};
        }
        pollfd pfd{status_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, left);
        if (ready == -1 && errno != EINTR) {
            throw_errno("poll");
        }
        if (ready <= 0) {
            continue;
        }
        StartFailure sent{};
        const ssize_t n = ::read(status_fd, &sent, sizeof sent);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("read");
        }
        if (n != static_cast<ssize_t>(sizeof sent)) {
            return std::nullopt;
        }
        sent.call[sizeof sent.call - 1] = '\0';
        return sent;
    }
}

// Appends what a ready capture pipe holds to sink; closes it at its end.
void read_ready(const pollfd &pfd, int &fd, std::string &sink)
{
    if (fd == -1 || pfd.revents == 0) {
        return;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
    }
}

} // namespace

Pipe::Pipe(Transport transport)
{
    int fds[2];
    if (transport == Transport::Pipe ? pipe(fds) == -1
                                     : socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1) {
        throw_errno(transport == Transport::Pipe ? "pipe" : "socketpair");
    }
    read = fds[0];
    write = fds[1];
    set_cloexec(read);
    set_cloexec(write);
}

Pipe::~Pipe()
{
    close_read();
    close_write();
}

void Pipe::close_read()
{
    close_fd(read);
}

void Pipe::close_write()
{
    close_fd(write);
}

PseudoTerminal::PseudoTerminal()
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1) {
        throw_errno("posix_openpt");
    }
    // The destructor does not run when the constructor throws.
    try {
        set_cloexec(master);
        const char *const path =
            grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        if (path == nullptr) {
            throw_errno("grantpt, unlockpt or ptsname");
        }
        slave_path = path;
        slave = open_or_throw(slave_path, O_RDWR | O_NOCTTY);
        termios mode{};
        if (tcgetattr(slave, &mode) == -1) {
            throw_errno("tcgetattr");
        }
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (tcsetattr(slave, TCSANOW, &mode) == -1) {
            throw_errno("tcsetattr");
        }
    } catch (...) {
        close_slave();
        close_fd(master);
        throw;
    }
}

PseudoTerminal::~PseudoTerminal()
{
    close_slave();
    close_fd(master);
}

void PseudoTerminal::close_slave()
{
    close_fd(slave);
}

int open_or_throw(const std::string &path, int flags, int mode)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd == -1) {
        throw_errno("open " + path);
    }
    return fd;
}

Fd::~Fd()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

TempDir::TempDir()
{
    std::string tmpl = std::filesystem::temp_directory_path() / "goodrecord-test.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw_errno("mkdtemp");
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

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

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Result::describe() const
{
    if (timed_out) {
        return "did not finish before the deadline and was killed";
    }
    if (exited) {
        return "exited with status " + std::to_string(status);
    }
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

Child::Child(const std::vector<std::string> &command, const Launch &launch)
{
    if (command.empty()) {
        throw std::invalid_argument("harness::Child: empty command");
    }
    const Prepared prepared(command, launch);
    Pipe out_pipe;
    Pipe err_pipe;
    Pipe exec_status;                // carries errno if exec fails; EOF means it succeeded
    std::optional<Pipe> tty_channel; // with kDevTty: that file, for its flags
    if (launch.out == kDevTty) {
        tty_channel.emplace(Transport::Socket);
    }

    deadline_ = Clock::now() + kDeadline;
    pid_ = fork();
    if (pid_ == -1) {
        throw_errno("fork");
    }
    if (pid_ == 0) {
        become(prepared, launch,
               {out_pipe.write, err_pipe.write, tty_channel ? tty_channel->write : -1,
                exec_status.write});
    }
    std::swap(out_, out_pipe.read);
    std::swap(err_, err_pipe.read);
    out_pipe.close_write();
    err_pipe.close_write();
    exec_status.close_write();
    if (tty_channel) {
        tty_channel->close_write();
    }

    const std::optional<StartFailure> failure = await_exec(exec_status.read, deadline_);
    if (!failure) {
        if (tty_channel) {
            output_file_ = receive_fd(tty_channel->read);
        }
        return;
    }
    // No destructor runs after a constructor throws.
    end_now();
    throw std::system_error(failure->error, std::generic_category(),
                            "could not start " + prepared.path + ": " + failure->call);
}

Child::~Child()
{
    end_now();
}

Result Child::wait()
{
    if (pid_ == -1) {
        throw std::logic_error("harness::Child::wait: the child has already been reaped");
    }
    Result result;
    collect(result);
    reap(result);
    return result;
}

void Child::collect(Result &result)
{
    while (out_ != -1 || err_ != -1) {
        const int left = ms_until(deadline_);
        if (left == 0) {
            kill_group();
            result.timed_out = true;
            return;
        }
        // poll(2) ignores a negative descriptor, one already at its end.
        std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {err_, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), left) == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("poll");
        }
        read_ready(fds[0], out_, result.out);
        read_ready(fds[1], err_, result.err);
    }
}

void Child::reap(Result &result)
{
    int wait_status = 0;
    rusage usage{};
    for (;;) {
        // Once the group has been killed, the wait is short.
        const pid_t reaped = wait4(pid_, &wait_status, result.timed_out ? 0 : WNOHANG, &usage);
        if (reaped == pid_) {
            break;
        }
        if (reaped == -1 && errno != EINTR) {
            pid_ = -1; // not ours to kill any more
            throw_errno("wait4");
        }
        if (reaped == 0 && Clock::now() >= deadline_) {
            kill_group();
            result.timed_out = true;
        } else if (reaped == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
        int ignored = 0;
        while (waitpid(pid_, &ignored, 0) == -1 && errno == EINTR) {
        }
        pid_ = -1;
    }
    close_fd(out_);
    close_fd(err_);
    close_fd(output_file_);
}

Result run(const std::vector<std::string> &command, const Launch &launch)
{
    return Child(command, launch).wait();
}

} // namespace harness
