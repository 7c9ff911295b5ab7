// SPDX-License-Identifier: MIT
#include "descriptors.hpp"

#include "descriptor_listing.hpp"
#include "failures.hpp"
#include "guard.hpp"
#include "io.hpp"
#include "words.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace harness {
namespace {

[[noreturn]] void throw_errno(const std::string &what)
{
    throw SuiteError(errno, what);
}

// For the systems that can't make a descriptor closed on exec at once.
// Until the second call, a fork on another thread would pass it on.
[[maybe_unused]] void set_cloexec(const Fd &fd)
{
    if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) == -1) {
        throw_errno("fcntl FD_CLOEXEC");
    }
}

// The machine makes no pseudo-terminal: the call, and its error.
[[noreturn]] void throw_no_terminal(const char *call)
{
    throw NoPseudoTerminal(errno, call);
}

// Where a test's own directories are made, and the words that say why
// there, which follow the place in any failure's message.
struct Place {
    std::string path;
    std::string given_as;
};

// TMPDIR where it is set and not empty, else /tmp, which POSIX gives every
// system. Not std::filesystem::temp_directory_path, which takes an empty
// TMPDIR for a place, and reads TMP, TEMP and TEMPDIR after it in
// libstdc++. Throws SuiteError, naming the place and why it was taken,
// where it can't be opened as a directory: open(2) gives the error, ENOTDIR
// for a file. The guard opens it again for itself, once for the place.
Place temporary_directory()
{
    const char *const tmpdir = std::getenv("TMPDIR");
    const bool given = tmpdir != nullptr && *tmpdir != '\0';
    Place place{given ? tmpdir : "/tmp",
                given ? "with TMPDIR=" + shell_word(tmpdir)
                      : std::string("since TMPDIR is ") + (tmpdir == nullptr ? "unset" : "empty")};
    const std::string step = "finding the temporary directory, " +
                             (given ? place.given_as : place.path + ", " + place.given_as);
    // Not held up by a FIFO, which an open without O_NONBLOCK waits on.
    const Fd opened(::open(place.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!opened.is_open()) {
        throw_errno(step);
    }
    return place;
}

// A directory that the guard made, and holds, in its root in place.
std::string made_in(const Place &place)
{
    return guard::directory_in(place.path, place.given_as);
}

} // namespace

Pipe::Pipe(Transport transport)
{
    int fds[2];
    // macOS has neither pipe2 nor SOCK_CLOEXEC.
#if defined(__APPLE__)
    const bool made = transport == Transport::Pipe ? pipe(fds) == 0
                                                   : socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
#else
    const bool made = transport == Transport::Pipe
                          ? pipe2(fds, O_CLOEXEC) == 0
                          : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
#endif
    if (!made) {
        throw_errno(transport == Transport::Pipe ? "pipe" : "socketpair");
    }
    read.reset(fds[0]);
    write.reset(fds[1]);
#if defined(__APPLE__)
    set_cloexec(read);
    set_cloexec(write);
#endif
}

NoPseudoTerminal::NoPseudoTerminal(int error, const std::string &call)
    : std::system_error(error, std::generic_category(), call)
{
}

PseudoTerminal::PseudoTerminal()
{
    // Linux's posix_openpt passes O_CLOEXEC on to open; POSIX gives others
    // no such flag.
#if defined(__linux__)
    master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
#else
    master.reset(posix_openpt(O_RDWR | O_NOCTTY));
#endif
    if (!master.is_open()) {
        throw_no_terminal("posix_openpt");
    }
#if !defined(__linux__)
    set_cloexec(master);
#endif
    if (grantpt(master.get()) == -1) {
        throw_no_terminal("grantpt");
    }
    if (unlockpt(master.get()) == -1) {
        throw_no_terminal("unlockpt");
    }
    // ptsname's buffer is shared by every thread; glibc, musl and macOS
    // (10.13.4 on) have ptsname_r, which fills the caller's. It returns the
    // error, or -1 with errno on macOS.
#if defined(__linux__) || defined(__APPLE__)
    char path[128];
    if (const int failed = ptsname_r(master.get(), path, sizeof path); failed != 0) {
        throw SuiteError(failed > 0 ? failed : errno, "ptsname_r");
    }
#else
    const char *const path = ptsname(master.get());
    if (path == nullptr) {
        throw_errno("ptsname");
    }
#endif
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

int most_descriptors()
{
    constexpr long kMostDescriptors = 1L << 20;
    const long open_max = sysconf(_SC_OPEN_MAX);
    return static_cast<int>(open_max > 0 && open_max < kMostDescriptors ? open_max
                                                                        : kMostDescriptors);
}

int most_descriptors_open()
{
    return larger_descriptor_limit(most_descriptors());
}

bool list_descriptors(const std::function<void(int)> &each)
{
    return for_each_listed_descriptor(each);
}

int free_below(int limit, int enough)
{
    int open = 0;
    if (list_descriptors([&open, limit](int fd) { open += fd < limit ? 1 : 0; })) {
        return limit - open;
    }
    int free = 0;
    for (int fd = limit - 1; fd >= 0 && free < enough; --fd) {
        free += fcntl(fd, F_GETFD) == -1 ? 1 : 0;
    }
    return free;
}

SoftDescriptorLimit::SoftDescriptorLimit(int soft)
{
    if (getrlimit(RLIMIT_NOFILE, &found_) == -1) {
        throw_errno("getrlimit RLIMIT_NOFILE");
    }
    const rlimit wanted{static_cast<rlim_t>(soft), found_.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &wanted) == -1) {
        throw_errno("setrlimit RLIMIT_NOFILE to a soft limit of " + std::to_string(soft));
    }
}

SoftDescriptorLimit::~SoftDescriptorLimit()
{
    (void)setrlimit(RLIMIT_NOFILE, &found_);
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
    const Written written = write_all(fd.get(), bytes);
    if (written.stop == Written::Stop::TookNothing) {
        throw SuiteError::in_own_words(EIO, "write " + path +
                                                ": a write of its bytes took nothing, " +
                                                std::to_string(written.bytes) + " of " +
                                                std::to_string(bytes.size()) + " written");
    }
    if (!written.all()) {
        throw SuiteError(written.error, "write " + path);
    }
    // Some file systems report a failed write only at the close.
    if (::close(fd.release()) == -1) {
        throw_errno("close " + path);
    }
}

TempDir::TempDir() : path_(made_in(temporary_directory())) {}

TempDir::TempDir(const std::string &parent) : path_(made_in(Place{parent, ""})) {}

TempDir::~TempDir()
{
    if (removed_) {
        return;
    }
    try {
        if (const std::string left = remove(); !left.empty()) {
            std::cerr << "goodrecord_tests: " << left << '\n';
        }
    } catch (...) {
        // Memory ran out: the guard removes it at its end.
    }
}

std::string TempDir::remove()
{
    removed_ = true;
    try {
        return guard::remove_directory(path_);
    } catch (const SuiteError &e) {
        return e.what();
    }
}

} // namespace harness
