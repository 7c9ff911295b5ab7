// SPDX-License-Identifier: MIT
// A preload that loses the suite's messages to the guard that forget a run:
// such a write takes nothing or, where GOODRECORD_FORGET_LOST names an
// errno's number, fails with it. Every other write goes through. At its
// exit the process says on standard error which run's message was lost
// first, and whether that run's leader was still unreaped then.
//
// For .ci/lost-forget, which runs the suite under it: the suite must then
// leave the leader unreaped, so that the group id that the guard still
// holds can't pass to another group, and fail the test, saying why.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Write = ssize_t (*)(int, const void *, size_t);

// The pid of the first run whose message was lost; 0 while none was.
pid_t lost = 0;

// The pid that a message to forget a run names: 'R', its decimal digits
// and a NUL, as guard.cpp writes it whole. 0 for any other bytes.
pid_t forgotten_in(const char *bytes, size_t count)
{
    if (count < 3 || bytes[0] != 'R' || bytes[count - 1] != '\0') {
        return 0;
    }
    pid_t pid = 0;
    for (size_t i = 1; i + 1 < count; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9' || pid > 100'000'000) {
            return 0;
        }
        pid = pid * 10 + (bytes[i] - '0');
    }
    return pid;
}

// At exit: whether the run whose message was lost is still unreaped.
struct Report {
    Report() = default;
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;
    ~Report()
    {
        if (lost == 0) {
            return;
        }
        siginfo_t info{};
        const char *state = "still running";
        if (waitid(P_PID, static_cast<id_t>(lost), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
            state = errno == ECHILD ? "reaped" : "not to be looked at";
        } else if (info.si_pid == lost) {
            state = "unreaped";
        }
        (void)std::fprintf(stderr,
                           "goodrecord_forget_lost: lost the message to forget the run of pid "
                           "%ld; at exit that leader was %s\n",
                           static_cast<long>(lost), state);
    }
};
const Report report;

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved
extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    const pid_t pid = forgotten_in(static_cast<const char *>(buf), count);
    if (pid == 0) {
        if (next == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return next(fd, buf, count);
    }
    if (lost == 0) {
        lost = pid;
    }
    const char *const error = std::getenv("GOODRECORD_FORGET_LOST");
    char *end = nullptr;
    const long number = error == nullptr ? 0 : std::strtol(error, &end, 10);
    if (number <= 0 || number > 4095 || *end != '\0') {
        return 0;
    }
    errno = static_cast<int>(number);
    return -1;
}
