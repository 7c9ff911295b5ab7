// SPDX-License-Identifier: MIT
// The descriptors that a process has open, from the list of them that the
// system keeps, and how far a count of them one number at a time must go.
// Header-only and C++17, allocating nothing, since the control program
// descriptor_list.cpp, built as goodrecord is, includes it too.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <sys/resource.h>

namespace harness {

// Calls each with every descriptor that the process has open, from the list
// of them that the system keeps where it keeps a whole one: /proc/self/fd on
// Linux, /dev/fd on macOS (the BSDs' /dev/fd may hold 0 to 2 alone). The
// listing's own descriptor is left out. Whether the list was read whole: not
// where there is none, nor where no descriptor is free to read it with. The
// descriptors given before a list failed may be a part of it.
template <typename Each> bool for_each_listed_descriptor(Each each)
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
        if (end != entry->d_name && *end == '\0' && fd >= 0 && fd <= INT_MAX && fd != own) {
            each(static_cast<int>(fd));
        }
    }
    closedir(dir);
    return whole;
}

// The larger of the soft and hard descriptor limits, 2^20 at most: a
// descriptor may be open above the soft limit, made before the limit was
// lowered, or inherited from a parent whose limit was higher. if_unreadable
// where getrlimit fails.
inline int larger_descriptor_limit(int if_unreadable) noexcept
{
    constexpr rlim_t kMostDescriptors = rlim_t{1} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        return if_unreadable;
    }
    // RLIM_INFINITY is the largest value of all.
    return static_cast<int>(std::min(std::max(limit.rlim_cur, limit.rlim_max), kMostDescriptors));
}

} // namespace harness
