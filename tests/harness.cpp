// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace harness {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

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
// open file sent over channel, so that the caller can read its flags later.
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

std::vector<std::string> environment_with(const std::string &name, const std::string &value)
{
    const std::string prefix = name + "=";
    std::vector<std::string> env = current_environment();
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }),
              env.end());
    env.push_back(prefix + value);
    return env;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

Result run(const std::vector<std::string> &command, const Launch &launch)
{
    if (command.empty()) {
        throw std::invalid_argument("harness::run: empty command");
    }
    const std::string &path = command.front();
    std::vector<std::string> argv_strings = command;
    argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_strings = launch.env ? *launch.env : current_environment();
    std::vector<char *> argv = c_strings(argv_strings);
    std::vector<char *> envp = c_strings(env_strings);
    std::optional<rlimit> fsize;
    if (launch.file_size_limit) {
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) == -1) {
            throw_errno("getrlimit");
        }
        limit.rlim_cur = static_cast<rlim_t>(*launch.file_size_limit);
        fsize = limit;
    }

    Pipe out_pipe;
    Pipe err_pipe;
    Pipe exec_status;                // carries errno if exec fails; EOF means it succeeded
    std::optional<Pipe> tty_channel; // with kDevTty: that file, for its flags
    if (launch.out == kDevTty) {
        tty_channel.emplace(Transport::Socket);
    }

    const pid_t pid = fork();
    if (pid == -1) {
        throw_errno("fork");
    }
    if (pid == 0) {
        set_disposition(SIGPIPE, SIG_DFL);
        set_disposition(SIGXFSZ, SIG_DFL);
        for (const int sig : launch.ignored_signals) {
            set_disposition(sig, SIG_IGN);
        }
        if ((!fsize || setrlimit(RLIMIT_FSIZE, &*fsize) == 0) &&
            (launch.controlling_terminal.empty() ||
             take_terminal(launch.controlling_terminal.c_str())) &&
            place(launch.in, -1, STDIN_FILENO) &&
            (launch.out == kDevTty ? place_dev_tty(tty_channel->write)
                                   : place(launch.out, out_pipe.write, STDOUT_FILENO)) &&
            place(launch.err, err_pipe.write, STDERR_FILENO)) {
            execve(path.c_str(), argv.data(), envp.data());
        }
        const int e = errno;
        (void)!::write(exec_status.write, &e, sizeof e);
        _exit(127);
    }

    out_pipe.close_write();
    err_pipe.close_write();
    exec_status.close_write();
    if (tty_channel) {
        tty_channel->close_write();
    }

    Result result;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    struct Source {
        int fd;
        std::string *sink;
    };
    std::vector<Source> open_sources{{out_pipe.read, &result.out}, {err_pipe.read, &result.err}};
    while (!open_sources.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        for (const auto &s : open_sources) {
            fds.push_back({s.fd, POLLIN, 0});
        }
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(left.count())) ==
            -1) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("poll");
        }
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                open_sources[i].sink->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                open_sources.erase(open_sources.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    int wait_status = 0;
    rusage usage{};
    while (wait4(pid, &wait_status, 0, &usage) == -1) {
        if (errno != EINTR) {
            throw_errno("wait4");
        }
    }
    using std::chrono::microseconds;
    using std::chrono::seconds;
    for (const timeval &t : {usage.ru_utime, usage.ru_stime}) {
        result.cpu += seconds(t.tv_sec) + microseconds(t.tv_usec);
    }
    if (tty_channel) {
        int tty = receive_fd(tty_channel->read);
        if (tty >= 0) {
            result.tty_flags = fcntl(tty, F_GETFL);
            close_fd(tty);
        }
    }

    int exec_errno = 0;
    if (::read(exec_status.read, &exec_errno, sizeof exec_errno) ==
        static_cast<ssize_t>(sizeof exec_errno)) {
        throw std::system_error(exec_errno, std::generic_category(), "could not start " + path);
    }

    if (WIFEXITED(wait_status)) {
        result.exited = true;
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    return result;
}

} // namespace harness
