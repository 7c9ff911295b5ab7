// SPDX-License-Identifier: MIT
// The child's side of a launch, from fork to exec.
//
// The rule for everything in this file: async-signal-safe calls only, and no
// allocation. The suite may fork while another thread runs (a reader of a
// full output or of a trace, say), and a lock that thread held stays taken
// in the child. Everything the child needs is made before fork, in a
// ChildSetup.
//
// Three calls here are not on POSIX's list: ioctl(TIOCSCTTY), setrlimit
// and, on Linux, syscall(2) for close_range and rt_sigaction. They hold to
// the rule all the same: in glibc, musl and macOS's libSystem each is a bare
// system call, which takes no lock, allocates nothing and changes nothing in
// the process but errno.
//
// The child holds a copy of the guard pipe's writing end, inherited and
// closed on exec, until it executes the program or exits. So the guard
// can't see the suite's end, and kill the run's group, before the child has
// made that group: nothing here may close that copy early (see guard.cpp).

#include "between_fork_and_exec.hpp"

#include "kernel_signals.hpp"
#include "stream_sources.hpp"
#include "terminal_stops.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace harness::detail {
namespace {

// sigaction(2) with an empty mask and no flags: async-signal-safe, unlike
// signal(). Whether it took; else errno says why.
bool set_disposition(int sig, void (*handler)(int)) noexcept
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0;
}

// Closes fd, keeping errno as it was.
void close_keeping_errno(int fd)
{
    const int error = errno;
    ::close(fd);
    errno = error;
}

// A process group of its own, which the deadline and the guard kill whole;
// with a controlling terminal to take, a session of its own, which is a
// group too. nullptr, or the call that failed.
const char *make_group(const ChildSetup &setup)
{
    if (setup.controlling_terminal == nullptr) {
        return setpgid(0, 0) == -1 ? "setpgid" : nullptr;
    }
    return setsid() == -1 ? "setsid" : nullptr;
}

// The terminal at path as the new session's controlling terminal
// (TIOCSCTTY: the BSDs don't take one on open alone). nullptr, or the call
// that failed.
const char *take_terminal(const char *path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        return "open the terminal";
    }
    const bool taken = ioctl(fd, TIOCSCTTY, 0) != -1;
    close_keeping_errno(fd);
    return taken ? nullptr : "ioctl TIOCSCTTY";
}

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

// Every signal unblocked and at its default action but those that the setup
// ignores. A blocked or ignored signal survives exec, so the program would
// otherwise inherit whatever the suite's own parent chose. The C library's
// sigaction refuses the numbers that it keeps for itself, glibc's 32 and 33
// and musl's 32 to 34, with EINVAL. A parent may have ignored them through
// the system call, so on Linux the system call sets them too. It refuses
// SIGKILL and SIGSTOP in turn, which are at their default anyway.
const char *set_signals(const ChildSetup &setup)
{
    for (int sig = 1; sig < kSignalLimit; ++sig) {
        if (!set_disposition(sig, SIG_DFL) && errno == EINVAL) {
            (void)set_default_by_the_kernel(sig);
        }
    }
    for (std::size_t i = 0; i < setup.ignored_count; ++i) {
        (void)set_disposition(setup.ignored_signals[i], SIG_IGN);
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

// Where one standard stream comes from, as a descriptor above 2 that is
// closed on exec, or -1 for a stream that starts closed. Above 2, putting one
// stream in place can't overwrite the source of another, and dup2 always
// makes a new copy, which exec leaves open. nullptr, or the call that failed.
const char *find_source(int stream_source, int capture_end, int tty_channel, int &source)
{
    source = -1;
    int opened = -1;
    const char *call = nullptr;
    switch (stream_source) {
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
            close_keeping_errno(opened);
            return "sendmsg";
        }
        break;
    default:
        source = above_standard_streams(stream_source == kCapture ? capture_end : stream_source);
        return source == -1 ? "fcntl F_DUPFD_CLOEXEC" : nullptr;
    }
    if (opened == -1) {
        return call;
    }
    source = above_standard_streams(opened);
    close_keeping_errno(opened);
    return source == -1 ? "fcntl F_DUPFD_CLOEXEC" : nullptr;
}

// Standard input, output and error as the setup has them.
const char *place_streams(const ChildSetup &setup)
{
    std::array<int, 3> sources{-1, -1, -1};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (const char *failed =
                find_source(setup.streams[i], setup.captures[i], setup.tty_channel, sources[i])) {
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

// Linux's close_range(2), as a bare system call where the C library has no
// wrapper (musl has none). Where the headers lack its number too, it is 436,
// as on every architecture that took the shared numbers; alpha, MIPS and x32
// number it otherwise, and are left to the loop below.
#if defined(__linux__) && defined(SYS_close_range)
#define GOODRECORD_CLOSE_RANGE SYS_close_range
#elif defined(__linux__) && ((defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) ||  \
                             defined(__aarch64__) || defined(__arm__) || defined(__riscv) ||       \
                             defined(__powerpc__) || defined(__s390__) || defined(__loongarch__))
#define GOODRECORD_CLOSE_RANGE 436
#endif

// Every descriptor but the standard streams closed on exec, whatever the
// suite inherited without FD_CLOEXEC: the program gets exactly the streams
// that its launch names. Linux marks them all in one call where it can;
// elsewhere each descriptor that the parent had open is marked.
void close_the_rest_on_exec(const ChildSetup &setup)
{
    if (mark_close_on_exec_from(STDERR_FILENO + 1U)) {
        return;
    }
    for (int fd = STDERR_FILENO + 1; fd < setup.descriptor_limit; ++fd) {
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC); // EBADF: not open
    }
}

// All but the group and the exec. nullptr, or the call that failed.
const char *set_up(const ChildSetup &setup)
{
    if (setup.controlling_terminal != nullptr) {
        if (const char *failed = take_terminal(setup.controlling_terminal)) {
            return failed;
        }
    }
    if (const char *failed = set_signals(setup)) {
        return failed;
    }
    // A program that a test kills on purpose leaves no core file behind.
    if (setrlimit(RLIMIT_CORE, &setup.core) == -1) {
        return "setrlimit RLIMIT_CORE";
    }
    if (setup.limit_file_size && setrlimit(RLIMIT_FSIZE, &setup.file_size) == -1) {
        return "setrlimit RLIMIT_FSIZE";
    }
    if (const char *failed = place_streams(setup)) {
        return failed;
    }
    close_the_rest_on_exec(setup);
    return nullptr;
}

} // namespace

bool mark_close_on_exec_from(unsigned first) noexcept
{
#if defined(GOODRECORD_CLOSE_RANGE)
    constexpr unsigned kCloseOnExec = 1U << 2; // CLOSE_RANGE_CLOEXEC, which old headers lack
    return syscall(GOODRECORD_CLOSE_RANGE, first, ~0U, kCloseOnExec) == 0;
#else
    (void)first;
    return false;
#endif
}

void become(const ChildSetup &setup) noexcept
{
    // Until the parent says go, the guard may not know of this run. A
    // parent that ends first leaves the end of the pipe, and the child
    // nothing to do. The group comes first, since the guard signals only
    // groups.
    ::close(setup.go_sender);
    const char *failed = make_group(setup);
    int error = errno;
    // Until its group was made, the child was in the suite's, which a
    // terminal's Ctrl-Z stops. Stopped there, it would keep the guard's
    // pipe open: a suite then killed would leave the guard waiting for
    // ever. The parent forked it with the terminal's stops blocked; an
    // ignored signal is discarded, pending or not. set_signals() restores
    // them and unblocks them.
    for (const int sig : kTerminalStops) {
        (void)set_disposition(sig, SIG_IGN);
    }
    char go = 0;
    ssize_t said = 0;
    while ((said = ::read(setup.go, &go, 1)) == -1 && errno == EINTR) {
    }
    if (said == 0) {
        _exit(127);
    }
    if (said == -1 && failed == nullptr) {
        failed = "read the parent's word to go on";
        error = errno;
    }
    // Above the standard streams, where placing them leaves it alone.
    const int status = above_standard_streams(setup.exec_status);
    StartReport report{0, StartFault::Suite, {}};
    if (failed == nullptr) {
        failed = status == -1 ? "fcntl F_DUPFD_CLOEXEC" : set_up(setup);
        if (failed == nullptr) {
            execve(setup.path, setup.argv, setup.envp);
            failed = "execve";
            report.fault = StartFault::Machine;
        }
        error = errno;
    }
    report.error = error;
    for (std::size_t i = 0; i + 1 < sizeof report.call && failed[i] != '\0'; ++i) {
        report.call[i] = failed[i];
    }
    (void)!::write(status == -1 ? setup.exec_status : status, &report, sizeof report);
    _exit(127);
}

} // namespace harness::detail
