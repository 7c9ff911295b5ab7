// SPDX-License-Identifier: MIT
// A control program, compiled and linked as goodrecord is: it writes the
// number of each descriptor it has open, one a line, so that the tests see
// which descriptors a program that they start gets, beside those that the
// C library, the loader or an emulator open of their own. Those above its
// soft limit too: a descriptor made before the limit was lowered stays open.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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

// The descriptors open, from the list of them that the system keeps where it
// keeps a whole one (the BSDs' /dev/fd may hold 0 to 2 alone), without the
// listing's own; false where there is none, or it can't be read whole.
bool listed(Found &found)
{
#if defined(__linux__)
    DIR *const dir = opendir("/proc/self/fd");
#elif defined(__APPLE__)
    DIR *const dir = opendir("/dev/fd");
#else
    DIR *const dir = nullptr;
#endif
    if (dir == nullptr) {
        return false;
    }
    const int own = dirfd(dir);
    bool whole = false;
    for (;;) {
        errno = 0;
        const dirent *const entry = readdir(dir);
        if (entry == nullptr) {
            whole = errno == 0;
            break;
        }
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd >= 0 && fd != own) {
            found.insert(fd);
        }
    }
    closedir(dir);
    return whole;
}

// Each number up to the larger of the soft and hard limits, 2^20 at most,
// asked of fcntl(2).
void asked(Found &found)
{
    constexpr rlim_t kMost = rlim_t{1} << 20;
    rlimit limit{};
    rlim_t last = kMost;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        last = std::min(std::max(limit.rlim_cur, limit.rlim_max), kMost);
    }
    for (rlim_t fd = 0; fd < last; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1) {
            found.insert(static_cast<long>(fd));
        }
    }
}

} // namespace

// Too large for the stack of every system.
Found found;

int main()
{
    if (!listed(found)) {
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
