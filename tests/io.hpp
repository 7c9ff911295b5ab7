// SPDX-License-Identifier: MIT
// Writing to and waiting on a descriptor, carried through EINTR and short
// counts: what the guard and the files above it share.
#pragma once

#include <chrono>
#include <string>

#include <poll.h>

namespace harness {

// Writes all of bytes to fd, going on after a short write or EINTR: whether
// it could. Where it couldn't, errno says why: EIO for a write that took
// nothing.
bool write_all(int fd, const std::string &bytes);

// poll(2) until one of the count descriptors in fds is ready or the deadline
// passes, going on after EINTR: what poll returned, 0 at the deadline. It
// looks at least once, even past the deadline, so that a caller that was
// stopped past it doesn't take what came meanwhile for a time-out.
int poll_until(pollfd *fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

// Whether reading fd finds its end, every writing end closed, by the
// deadline: not where it gives a byte first, fails, or is still open then.
bool reads_its_end_by(int fd, std::chrono::steady_clock::time_point deadline);

} // namespace harness
