// SPDX-License-Identifier: MIT
// A control program, compiled and linked as goodrecord is: it writes the
// number of each descriptor it has open, one a line, so that the tests see
// which descriptors a program that they start gets, beside those that the
// C library, the loader or an emulator open of their own. Those above its
// soft limit too: a descriptor made before the limit was lowered stays open.

#include "descriptor_listing.hpp"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The descriptors found open, in no order: far more than a program that the
// suite starts has, and a fault where it doesn't fit. No allocation, so that
// the program needs no more of the C++ library than goodrecord does.
struct Found {
    long fds[4096]{};
    std::size_t count = 0;
    bool overflowed = false;

    void insert(long fd)
    {
        if (count == sizeof fds / sizeof fds[0]) {
            overflowed = true;
            return;
        }
        fds[count++] = fd;
    }
};

// Each number up to the larger of the soft and hard limits, 2^20 at most,
// asked of fcntl(2).
void asked(Found &found)
{
    const int last = harness::larger_descriptor_limit(1 << 20);
    for (int fd = 0; fd < last; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            found.insert(fd);
        }
    }
}

} // namespace

// Too large for the stack of every system.
Found found;

int main()
{
    if (!harness::for_each_listed_descriptor([](int fd) { found.insert(fd); })) {
        found = Found{};
        asked(found);
    }
    if (found.overflowed) {
        (void)std::fprintf(stderr, "descriptor_list: more than %zu descriptors open\n",
                           found.count);
        return 2;
    }
    std::qsort(found.fds, found.count, sizeof found.fds[0], [](const void *a, const void *b) {
        const long x = *static_cast<const long *>(a);
        const long y = *static_cast<const long *>(b);
        return (x > y) - (x < y);
    });
    for (std::size_t i = 0; i < found.count; ++i) {
        std::printf("%ld\n", found.fds[i]);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
