// SPDX-License-Identifier: MIT
// The process state that the suite itself relies on, set up before any test
// runs instead of taken from whoever started it. Each child gets its own in
// between_fork_and_exec.cpp.

#include "guard.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Raises each soft limit below what the suite needs to that floor: as far as
// the hard limit allows, or further where the suite may raise that too. A
// limit that stays lower is named on standard error; the tests that it
// makes impossible skip and say so.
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
                      << "); tests that need more will skip\n";
        }
    }
}

struct SuiteSetUp {
    SuiteSetUp()
    {
        // Each child is reaped by its pid, which an ignored SIGCHLD forbids; a
        // test's write to a pipe whose reader has gone fails instead of ending
        // the suite. The suite needs no particular signal mask: each child
        // sets its own.
        (void)std::signal(SIGCHLD, SIG_DFL);
        (void)std::signal(SIGPIPE, SIG_IGN);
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
        // Last, with the state above, and before any test starts a thread:
        // the guard is a copy of the suite.
        harness::guard::start();
    }
} const kSuiteSetUp;

} // namespace
