// SPDX-License-Identifier: MIT
// The stops that a terminal sends to its foreground group, which the suite
// may be, and blocking them around a fork: a process forked into the
// suite's group, a Ctrl-Z stops until it has left it, and a suite then
// killed would leave it stopped there.
#pragma once

#include <array>
#include <csignal>

#include <pthread.h>

namespace harness {

inline constexpr std::array<int, 3> kTerminalStops{SIGTSTP, SIGTTIN, SIGTTOU};

// Blocks kTerminalStops on the calling thread, keeping the mask it had in
// before: 0, or pthread_sigmask's error.
inline int block_terminal_stops(sigset_t &before) noexcept
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : kTerminalStops) {
        sigaddset(&stops, sig);
    }
    return pthread_sigmask(SIG_BLOCK, &stops, &before);
}

} // namespace harness
