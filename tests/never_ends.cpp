// SPDX-License-Identifier: MIT
// A control program, compiled and linked as goodrecord is: it starts a child,
// and each of them says so on standard output and then waits for ever, so
// that the tests see a run's deadline end the whole group.

#include <cstdio>

#include <unistd.h>

int main()
{
    const pid_t pid = fork();
    if (pid == -1) {
        return 1;
    }
    std::printf("%s\n", pid == 0 ? "child" : "parent");
    (void)std::fflush(stdout);
    for (;;) {
        pause();
    }
}
