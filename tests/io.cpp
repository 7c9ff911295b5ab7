// SPDX-License-Identifier: MIT
#include "io.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include <unistd.h>

namespace harness {
namespace {

// Milliseconds left until deadline, for poll(2); 0 once it has passed.
// Rounded up, so that a wait that ends at the deadline ends no sooner.
int ms_until(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

} // namespace

bool write_all(int fd, const std::string &bytes)
{
    const char *next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, next, left);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

int poll_until(pollfd *fds, nfds_t count, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Once the deadline has passed, a last look that waits for nothing.
        const int left = ms_until(deadline);
        const int ready = poll(fds, count, left);
        if (ready == -1 && errno == EINTR) {
            continue;
        }
        if (ready != 0 || left == 0) {
            return ready;
        }
    }
}

bool reads_its_end_by(int fd, std::chrono::steady_clock::time_point deadline)
{
    pollfd pfd{fd, POLLIN, 0};
    char byte = 0;
    return poll_until(&pfd, 1, deadline) == 1 && ::read(fd, &byte, 1) == 0;
}

} // namespace harness
