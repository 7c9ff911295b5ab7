// SPDX-License-Identifier: MIT
#include "io.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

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

Written write_all(int fd, const std::string &bytes)
{
    Written written;
    while (written.bytes < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written.bytes, bytes.size() - written.bytes);
        if (n > 0) {
            written.bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR) {
            continue;
        }
        written.stop = n == 0 ? Written::Stop::TookNothing : Written::Stop::Failed;
        written.error = n == 0 ? 0 : errno;
        return written;
    }
    return written;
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

namespace {

// For write_all_by, once a write found no room: waits for room until the
// deadline. Whether it came; where it didn't, written says why.
bool room_came(int fd, std::chrono::steady_clock::time_point deadline, Written &written)
{
    // A write that finds no room once the deadline has passed ends the
    // wait, should poll call the descriptor ready all the same.
    if (std::chrono::steady_clock::now() >= deadline) {
        written.stop = Written::Stop::TimedOut;
        return false;
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = poll_until(&pfd, 1, deadline);
    if (ready == 0) {
        written.stop = Written::Stop::TimedOut;
        return false;
    }
    if (ready == -1) {
        written.stop = Written::Stop::Failed;
        written.error = errno;
        return false;
    }
    return true;
}

} // namespace

Written write_all_by(int fd, const std::string &bytes,
                     std::chrono::steady_clock::time_point deadline)
{
    Written written;
    while (written.bytes < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written.bytes, bytes.size() - written.bytes);
        if (n > 0) {
            written.bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR) {
            // Interrupted again and again, as by a storm of signals, it
            // still stops by the deadline.
            if (std::chrono::steady_clock::now() >= deadline) {
                written.stop = Written::Stop::Failed;
                written.error = EINTR;
                return written;
            }
            continue;
        }
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!room_came(fd, deadline, written)) {
                return written;
            }
            continue; // a reader that has gone makes the write say so
        }
        written.stop = n == 0 ? Written::Stop::TookNothing : Written::Stop::Failed;
        written.error = n == 0 ? 0 : errno;
        return written;
    }
    return written;
}

std::string EndSeen::said() const
{
    switch (what) {
    case What::End:
        return "its end";
    case What::Open:
        return "it still open at the deadline";
    case What::Byte: {
        char shown[16];
        (void)std::snprintf(shown, sizeof shown, byte >= 0x20 && byte < 0x7f ? "'%c'" : "0x%02x",
                            byte);
        return std::string("a byte, ") + shown + ", before its end";
    }
    case What::Error:
        break;
    }
    return std::string("that ") + call + " failed: " + std::strerror(error);
}

EndSeen read_for_its_end(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll_until(&pfd, 1, deadline);
        if (ready == 0) {
            return EndSeen{};
        }
        if (ready == -1) {
            return EndSeen{EndSeen::What::Error, 0, "poll", errno};
        }
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 0) {
            return EndSeen{EndSeen::What::End};
        }
        if (n == 1) {
            return EndSeen{EndSeen::What::Byte, byte};
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return EndSeen{EndSeen::What::Error, 0, "read", errno};
        }
        // A signal, or a non-blocking descriptor that poll called ready with
        // nothing to read: poll again, until the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            return EndSeen{};
        }
    }
}

} // namespace harness
