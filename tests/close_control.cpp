// SPDX-License-Identifier: MIT
// A control program, compiled and linked as goodrecord is: it closes its
// standard output and exits with what close() reported, so that the tests
// learn how this build's C library passes on a close that a fault
// interrupts. Some (musl) report success, since Linux has released the
// descriptor all the same.

#include <cerrno>

#include <unistd.h>

int main()
{
    if (close(STDOUT_FILENO) == 0) {
        return 0;
    }
    return errno == EINTR ? 4 : 5;
}
