// SPDX-License-Identifier: MIT
#include "guard.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace harness::guard {
namespace {

// What the suite tells the guard: a letter for what, the pid or path, and a
// NUL, which no path holds.
constexpr char kWatchRun = 'r';
constexpr char kForgetRun = 'R';
constexpr char kWatchDirectory = 'd';
constexpr char kForgetDirectory = 'D';

// How long the guard waits for the groups it has killed to go before it
// removes the directories: a dying process may still be writing in one, and
// whoever adopts it may be slow to reap it.
constexpr auto kLastWait = std::chrono::milliseconds(500);

bool gone(pid_t pid)
{
    return kill(-pid, 0) == -1 && errno == ESRCH && kill(pid, 0) == -1 && errno == ESRCH;
}

// What the suite has told the guard of, and not yet taken back.
struct Watched {
    std::set<pid_t> runs;
    std::set<std::string> directories;

    // One message, without its NUL.
    void take(const std::string &message)
    {
        const char what = message.front();
        const std::string subject = message.substr(1);
        if (what == kWatchRun) {
            runs.insert(static_cast<pid_t>(std::stol(subject)));
        } else if (what == kForgetRun) {
            runs.erase(static_cast<pid_t>(std::stol(subject)));
        } else if (what == kWatchDirectory) {
            directories.insert(subject);
        } else if (what == kForgetDirectory) {
            directories.erase(subject);
        }
    }
};

// A group of its own, which no signal to the suite's group reaches; and
// none of a terminal's signals, should one be sent to it by name. Only the
// end of its input ends it, or SIGKILL. Whoever reads the suite's standard
// streams (a terminal, CTest's pipes) need not wait for the guard to close
// its copies.
void stand_apart()
{
    (void)setpgid(0, 0);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        (void)std::signal(sig, SIG_IGN);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null == -1) {
        return;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null) {
            (void)dup2(null, fd);
        }
    }
    if (null > 2) {
        ::close(null);
    }
}

// What the suite says until its end closes input. A message that the end
// cut short is left out.
Watched listen(int input)
{
    Watched watched;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(input, buf, sizeof buf);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return watched;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end = pending.find('\0'); end != std::string::npos;
             end = pending.find('\0')) {
            watched.take(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

// Kills what the suite left running, then removes what it left made.
void clean_up(const Watched &watched)
{
    for (const pid_t pid : watched.runs) {
        if (kill(-pid, SIGKILL) == -1) {
            (void)kill(pid, SIGKILL); // it had not made its group yet
        }
    }
    const auto until = std::chrono::steady_clock::now() + kLastWait;
    for (const pid_t pid : watched.runs) {
        while (!gone(pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (const std::string &directory : watched.directories) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
}

std::mutex telling;
int to_guard = -1; // the pipe's writing end, once the guard runs
std::string why_no_guard = "the guard was never started";

// Above the standard streams, so that a suite started with one of them
// closed doesn't take its number for the pipe; closed on exec, so that no
// program the suite runs keeps the pipe open once the suite has gone.
int moved_up(int fd)
{
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void tell(char what, const std::string &subject)
{
    const std::lock_guard<std::mutex> lock(telling);
    if (to_guard == -1) {
        throw std::runtime_error(why_no_guard);
    }
    std::string message(1, what);
    message += subject;
    message += '\0';
    const char *next = message.data();
    std::size_t left = message.size();
    while (left > 0) {
        const ssize_t n = ::write(to_guard, next, left);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::system_error(n == 0 ? EIO : errno, std::generic_category(),
                                    "telling the guard, which ends the runs should the suite "
                                    "end first");
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void start() noexcept
{
    int ends[2];
    if (pipe(ends) == -1) {
        why_no_guard = std::string("the guard could not be started: pipe: ") + std::strerror(errno);
        return;
    }
    const int from_suite = moved_up(ends[0]);
    const int to_guard_end = moved_up(ends[1]);
    if (from_suite == -1 || to_guard_end == -1) {
        why_no_guard = std::string("the guard could not be started: fcntl F_DUPFD_CLOEXEC: ") +
                       std::strerror(errno);
        for (const int end : {from_suite, to_guard_end}) {
            if (end != -1) {
                ::close(end);
            }
        }
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(to_guard_end);
        stand_apart();
        clean_up(listen(from_suite));
        _exit(0);
    }
    ::close(from_suite);
    if (pid == -1) {
        why_no_guard = std::string("the guard could not be started: fork: ") + std::strerror(errno);
        ::close(to_guard_end);
        return;
    }
    // The guard makes its group itself, but may not have run yet when a
    // signal reaches the suite's group: so the suite makes it first.
    (void)setpgid(pid, pid);
    to_guard = to_guard_end;
}

void watch_run(pid_t pid)
{
    tell(kWatchRun, std::to_string(pid));
}

void forget_run(pid_t pid) noexcept
{
    try {
        tell(kForgetRun, std::to_string(pid));
    } catch (...) {
        // A guard that has gone has nothing to forget.
    }
}

void watch_directory(const std::string &path)
{
    tell(kWatchDirectory, path);
}

void forget_directory(const std::string &path) noexcept
{
    try {
        tell(kForgetDirectory, path);
    } catch (...) {
        // As for forget_run.
    }
}

} // namespace harness::guard
