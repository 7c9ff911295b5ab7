// SPDX-License-Identifier: MIT
// Writing to and waiting on a descriptor, carried through EINTR and short
// counts: what the guard and the files above it share.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <poll.h>

namespace harness {

// What writing all of some bytes came to: how many were written, and, where
// that was not all, why it stopped.
struct Written {
    enum class Stop {
        None,        // all were written
        Failed,      // a call failed, with error
        TookNothing, // a write took no byte and gave no error
        TimedOut,    // no room came by the deadline
    };
    std::size_t bytes = 0;
    Stop stop = Stop::None;
    int error = 0; // with Failed: the call's errno; else 0

    bool all() const noexcept { return stop == Stop::None; }
};

// Writes all of bytes to fd, going on after a short write or EINTR. A write
// that took nothing stops it, since another would most likely take nothing
// too: no system call failed then, so no errno is made up for it.
Written write_all(int fd, const std::string &bytes);

// As write_all, by the deadline: where fd is non-blocking and has no room,
// poll(2) waits for room until then, and a poll that fails stops it too. A
// write still interrupted once the deadline has passed fails with EINTR.
Written write_all_by(int fd, const std::string &bytes,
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
