// SPDX-License-Identifier: MIT
// A control program, compiled and linked as goodrecord is: it writes the
// process state that it was given, so that the tests see what a program
// that they start gets of what its launch sets, one item a line:
//
//     ignored: 13 25
//     blocked:
//     unknown:
//     RLIMIT_CORE: 0
//     RLIMIT_FSIZE: unlimited
//     leads its process group: yes
//     leads its session: no
//
// The signals are numbers; "unknown" lists those that neither the C library
// nor the kernel would say anything of. On Linux the kernel answers for the
// numbers that the C library keeps for itself, and gives the mask.

#include "kernel_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace {

enum class Answer { No, Yes, Unknown };

Answer is_ignored(int sig)
{
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0) {
        return action.sa_handler == SIG_IGN ? Answer::Yes : Answer::No;
    }
#if defined(GOODRECORD_KERNEL_HANDLER_FIRST)
    harness::KernelSigaction kernel{};
    if (errno == EINVAL && harness::kernel_sigaction(sig, nullptr, &kernel) == 0) {
        return kernel.handler == SIG_IGN ? Answer::Yes : Answer::No;
    }
#endif
    return Answer::Unknown;
}

// The signals blocked, each Yes; all Unknown where the mask can't be read.
void find_blocked(Answer (&blocked)[harness::kSignalLimit])
{
#if defined(GOODRECORD_KERNEL_SIGNALS)
    harness::KernelSigset mask{};
    const bool read = harness::kernel_sigprocmask(SIG_BLOCK, nullptr, &mask) == 0;
    for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
        blocked[sig] = !read                            ? Answer::Unknown
                       : harness::has_signal(mask, sig) ? Answer::Yes
                                                        : Answer::No;
    }
#else
    sigset_t mask;
    sigemptyset(&mask);
    const bool read = sigprocmask(SIG_BLOCK, nullptr, &mask) == 0;
    for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
        const int member = read ? sigismember(&mask, sig) : -1;
        blocked[sig] = member == -1 ? Answer::Unknown : member == 1 ? Answer::Yes : Answer::No;
    }
#endif
}

void print_signals(const char *what, const Answer (&answers)[harness::kSignalLimit], Answer which)
{
    std::printf("%s:", what);
    for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
        if (answers[sig] == which) {
            std::printf(" %d", sig);
        }
    }
    std::printf("\n");
}

void print_limit(const char *name, decltype(RLIMIT_CORE) resource)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) == -1) {
        std::printf("%s: unknown\n", name);
    } else if (limit.rlim_cur == RLIM_INFINITY) {
        std::printf("%s: unlimited\n", name);
    } else {
        std::printf("%s: %llu\n", name, static_cast<unsigned long long>(limit.rlim_cur));
    }
}

} // namespace

int main()
{
    Answer ignored[harness::kSignalLimit]{};
    Answer blocked[harness::kSignalLimit]{};
    Answer unknown[harness::kSignalLimit]{};
    for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
        ignored[sig] = is_ignored(sig);
    }
    find_blocked(blocked);
    for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
        const bool either = ignored[sig] == Answer::Unknown || blocked[sig] == Answer::Unknown;
        unknown[sig] = either ? Answer::Yes : Answer::No;
    }
    print_signals("ignored", ignored, Answer::Yes);
    print_signals("blocked", blocked, Answer::Yes);
    print_signals("unknown", unknown, Answer::Yes);
    print_limit("RLIMIT_CORE", RLIMIT_CORE);
    print_limit("RLIMIT_FSIZE", RLIMIT_FSIZE);
    const pid_t pid = getpid();
    std::printf("leads its process group: %s\n", getpgrp() == pid ? "yes" : "no");
    std::printf("leads its session: %s\n", getsid(0) == pid ? "yes" : "no");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
