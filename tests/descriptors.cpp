// SPDX-License-Identifier: MIT
#include "descriptors.hpp"

#include "failures.hpp"
#include "guard.hpp"
#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace harness {
namespace {

[[noreturn]] void throw_errno(const std::string &what)
{
    throw SuiteError(errno, what);
}

void set_cloexec(const Fd &fd)
{
    if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) == -1) {
        throw_errno("fcntl FD_CLOEXEC");
    }
}

// Milliseconds left until deadline, for poll(2); 0 once it has passed.
// Rounded up, so that a wait that ends at the deadline ends no sooner.
int ms_until(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

// TMPDIR, or the system's own where it is unset; throws SuiteError, naming
// TMPDIR and what it holds, where that is no directory. The C++ libraries
// differ on the error for one that isn't there, so stat(2) gives it.
std::string temporary_directory()
{
    const char *const tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0') {
        std::error_code error;
        std::string place = std::filesystem::temp_directory_path(error).string();
        if (error) {
            throw SuiteError(error.value(), "finding the temporary directory, with TMPDIR " +
                                                std::string(tmpdir == nullptr ? "unset" : "empty"));
        }
        return place;
    }
    const std::string step = "finding the temporary directory, with TMPDIR=" + shell_word(tmpdir);
    struct stat status {};
    if (stat(tmpdir, &status) == -1) {
        throw_errno(step);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw SuiteError(ENOTDIR, step);
    }
    return tmpdir;
}

} // namespace

void Fd::reset(int fd) noexcept
{
    if (fd == fd_) {
        return;
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Pipe::Pipe(Transport transport)
{
    int fds[2];
    if (transport == Transport::Pipe ? pipe(fds) == -1
                                     : socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1) {
        throw_errno(transport == Transport::Pipe ? "pipe" : "socketpair");
    }
    read.reset(fds[0]);
    write.reset(fds[1]);
    set_cloexec(read);
    set_cloexec(write);
}

PseudoTerminal::PseudoTerminal()
{
    master.reset(posix_openpt(O_RDWR | O_NOCTTY));
    if (!master.is_open()) {
        throw_errno("posix_openpt");
    }
    set_cloexec(master);
    const char *const path =
        grantpt(master.get()) == 0 && unlockpt(master.get()) == 0 ? ptsname(master.get()) : nullptr;
    if (path == nullptr) {
        throw_errno("grantpt, unlockpt or ptsname");
    }
    slave_path = path;
    slave = open_or_throw(slave_path, O_RDWR | O_NOCTTY);
    termios mode{};
    if (tcgetattr(slave.get(), &mode) == -1) {
        throw_errno("tcgetattr");
    }
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(slave.get(), TCSANOW, &mode) == -1) {
        throw_errno("tcsetattr");
    }
}

Fd open_or_throw(const std::string &path, int flags, int mode)
{
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd.is_open()) {
        throw_errno("open " + path);
    }
    return fd;
}

void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        throw_errno("fcntl O_NONBLOCK on descriptor " + std::to_string(fd));
    }
}

bool is_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        throw_errno("fcntl F_GETFL on descriptor " + std::to_string(fd));
    }
    return (flags & O_NONBLOCK) != 0;
}

int poll_until(pollfd *fds, nfds_t count, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const int left = ms_until(deadline);
        if (left == 0) {
            return 0;
        }
        const int ready = poll(fds, count, left);
        if (ready != 0 && !(ready == -1 && errno == EINTR)) {
            return ready;
        }
    }
}

std::string read_file(const std::string &path)
{
    const Fd fd = open_or_throw(path, O_RDONLY);
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            throw_errno("read " + path);
        }
    }
}

void write_file(const std::string &path, const std::string &bytes)
{
    Fd fd = open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC);
    const char *next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), next, left);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw SuiteError(n == 0 ? EIO : errno, "write " + path);
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at the close.
    if (::close(fd.release()) == -1) {
        throw_errno("close " + path);
    }
}

TempDir::TempDir() : TempDir(temporary_directory()) {}

TempDir::TempDir(const std::string &parent)
{
    const std::string root = guard::root_in(parent);
    std::string tmpl = root + "/XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw_errno("mkdtemp in " + root);
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace harness
