// SPDX-License-Identifier: MIT
// A control program, compiled and linked as goodrecord is: it starts a child
// that holds neither standard input nor output, only standard error, and
// waits for ever. It says the child's pid on standard output once the child
// has let go of it, and exits, so that the tests see the child's group end
// with it.

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main()
{
    int ready[2];
    if (pipe(ready) == -1) {
        return 1;
    }
    const pid_t pid = fork();
    if (pid == -1) {
        return 1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null == -1 || dup2(null, STDIN_FILENO) == -1 || dup2(null, STDOUT_FILENO) == -1) {
            _exit(1);
        }
        (void)close(null);
        (void)close(ready[0]);
        if (write(ready[1], "y", 1) != 1) {
            _exit(1);
        }
        (void)close(ready[1]);
        for (;;) {
            pause();
        }
    }
    (void)close(ready[1]);
    char word = 0;
    if (read(ready[0], &word, 1) != 1) {
        return 1; // the child failed, and has gone
    }
    std::printf("%ld\n", static_cast<long>(pid));
    return 0;
}
