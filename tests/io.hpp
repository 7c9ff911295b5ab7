// SPDX-License-Identifier: MIT
// Writing to and waiting on a descriptor, carried through EINTR and short
// counts: what the guard and the files above it share.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <poll.h>

namespace harness {

// Writes all of bytes to fd, going on after a short write or EINTR: whether
// it could. Where it couldn't, errno says why: EIO for a write that took
// nothing.
bool write_all(int fd, const std::string &bytes);

// As write_all, by the deadline: where fd is non-blocking and has no room,
// poll(2) waits for room until then. How many of bytes it wrote, all of
// them where it could. Where it couldn't, errno says why: ETIMEDOUT once
// the deadline had passed with no room.
std::size_t write_all_by(int fd, const std::string &bytes,
                         std::chrono::steady_clock::time_point deadline);

// poll(2) until one of the count descriptors in fds is ready or the deadline
// passes, going on after EINTR: what poll returned, 0 at the deadline. It
// looks at least once, even past the deadline, so that a caller that was
// stopped past it doesn't take what came meanwhile for a time-out.
int poll_until(pollfd *fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

// What reading a descriptor found first: its end, every writing end closed;
// a byte; an error; or nothing, still open at the deadline.
struct EndSeen {
    enum class What { End, Open, Byte, Error };
    What what = What::Open;
    unsigned char byte = 0; // with Byte
    const char *call = "";  // with Error: "poll" or "read"
    int error = 0;          // with Error: its errno

    bool end() const noexcept { return what == What::End; }
    // What it found, to follow "found": "its end", "it still open at the
    // deadline", "a byte, 'x', before its end", "that read failed: ...".
    std::string said() const;
};

// Reads fd, one byte, for its end until the deadline.
EndSeen read_for_its_end(int fd, std::chrono::steady_clock::time_point deadline);

} // namespace harness
