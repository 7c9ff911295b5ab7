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

// In the child, between fork and exec: async-signal-safe calls only.
bool place(int plan, int capture_end, int target)
{
    if (plan == kClosed) {
        return ::close(target) == 0 || errno == EBADF;
    }
    if (plan == kDevNull) {
        const int fd = ::open("/dev/null", O_RDWR);
        if (fd == -1) {
            return false;
        }
        const bool placed = fd == target || dup2(fd, target) == target;
        if (fd != target) {
            ::close(fd);
        }
        return placed;
    }
    const int from = plan == kCapture ? capture_end : plan;
    return dup2(from, target) == target;
}

// In the child: a new session, with the terminal at path as its controlling
// terminal (TIOCSCTTY: the BSDs don't take one on open alone).
bool take_terminal(const char *path)
{
    if (setsid() == -1) {
        return false;
    }
    const int fd = ::open(path, O_RDWR | O_NOCTTY);
    if (fd == -1) {
        return false;
    }
    const bool taken = ioctl(fd, TIOCSCTTY, 0) != -1;
    ::close(fd);
    return taken;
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

// In the child: standard output on /dev/tty, non-blocking, and a copy of that
// open file sent over channel, so that the caller can read its flags.
bool place_dev_tty(int channel)
{
    const int fd = ::open("/dev/tty", O_WRONLY | O_NONBLOCK);
    if (fd == -1) {
        return false;
    }
    FdMessage message;
    cmsghdr *const cmsg = CMSG_FIRSTHDR(&message.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    const bool placed =
        sendmsg(channel, &message.msg, 0) == 1 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
    ::close(fd);
    return placed;
}

// The descriptor that place_dev_tty sent, or -1 if none came.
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
    }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
};

// The child's ends of the pipes between it and the caller.
struct ChildEnds {
    int out;         // capture pipe for standard output
    int err;         // capture pipe for standard error
    int tty_channel; // with kDevTty: where that file is sent
    int exec_status; // errno, if exec fails
};

// In the child: becomes the program, or reports why not and exits 127.
[[noreturn]] void become(const Prepared &p, const Launch &launch, const ChildEnds &ends)
{
    // A group of its own, which the deadline kills whole; a new session is
    // one too.
    const bool grouped = launch.controlling_terminal.empty()
                             ? setpgid(0, 0) == 0
                             : take_terminal(launch.controlling_terminal.c_str());
    set_disposition(SIGPIPE, SIG_DFL);
    set_disposition(SIGXFSZ, SIG_DFL);
    for (const int sig : launch.ignored_signals) {
        set_disposition(sig, SIG_IGN);
    }
    if (grouped && (!p.fsize || setrlimit(RLIMIT_FSIZE, &*p.fsize) == 0) &&
        place(launch.in, -1, STDIN_FILENO) &&
        (launch.out == kDevTty ? place_dev_tty(ends.tty_channel)
                               : place(launch.out, ends.out, STDOUT_FILENO)) &&
        place(launch.err, ends.err, STDERR_FILENO)) {
        execve(p.path.c_str(), p.argv.data(), p.envp.data());
    }
    const int e = errno;
    (void)!::write(ends.exec_status, &e, sizeof e);
    _exit(127);
}

// Milliseconds left until deadline, for poll(2); 0 once it has passed.
int ms_until(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

// 0 once the child has executed the program (exec closes the pipe's write
// end), the errno it sent if it could not, or ETIMEDOUT at the deadline.
int await_exec(int status_fd, Clock::time_point deadline)
{
    for (;;) {
        const int left = ms_until(deadline);
        if (left == 0) {
            return ETIMEDOUT;
        }
        pollfd pfd{status_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, left);
        if (ready == -1 && errno != EINTR) {
            throw_errno("poll");
        }
        if (ready <= 0) {
            continue;
        }
        int sent = 0;
        const ssize_t n = ::read(status_fd, &sent, sizeof sent);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("read");
        }
        return n == static_cast<ssize_t>(sizeof sent) ? sent : 0;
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

    const int exec_errno = await_exec(exec_status.read, deadline_);
    if (exec_errno == 0) {
        if (tty_channel) {
            output_file_ = receive_fd(tty_channel->read);
        }
        return;
    }
    // No destructor runs after a constructor throws.
    end_now();
    throw std::system_error(exec_errno, std::generic_category(),
                            "could not start " + prepared.path);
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
