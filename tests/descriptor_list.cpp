// SPDX-License-Identifier: MIT
// A control program, compiled and linked as goodrecord is: it writes the
// number of each descriptor it has open, one a line, so that the tests see
// which descriptors a program that they start gets, beside those that the
// C library, the loader or an emulator open of their own.

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main()
{
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < limit; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1) {
            std::printf("%ld\n", fd);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
