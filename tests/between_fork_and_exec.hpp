// SPDX-License-Identifier: MIT
// What a launch hands the child it forks, to set itself up with, and what
// the child sends back: between launch.cpp and the child's side, not for the
// tests.
#pragma once

#include <array>
#include <cstddef>

#include <sys/resource.h>
#include <sys/socket.h>

namespace harness::detail {

// Everything the child uses from fork to exec, made before fork: plain
// values and pointers into storage that the parent keeps alive, so that the
// child has nothing to build.
struct ChildSetup {
    const char *path = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    // For standard input, output and error: a source of stream_sources.hpp or a
    // descriptor of the caller's.
    std::array<int, 3> streams{};
    std::array<int, 3> captures{-1, -1, -1}; // the capture pipes' write ends
    int tty_channel = -1;                    // with kDevTty: the socket that file is sent on
    int exec_status = -1;                    // the pipe a StartReport is sent on
    // The pipe that the parent says go on, once the guard knows of the run,
    // and its writing end, which the child closes so as to see the parent go.
    int go = -1;
    int go_sender = -1;
    const char *controlling_terminal = nullptr; // nullptr: the caller's session
    const int *ignored_signals = nullptr;
    std::size_t ignored_count = 0;
    // One above the highest descriptor open in the parent just before fork,
    // or the descriptor limit where close_range marks them all at once.
    // Every descriptor above the standard streams is closed on exec: where
    // Linux's close_range can't mark them all at once, the child marks each
    // one from 3 up to this bound. Whatever the suite opens after the count
    // is closed on exec already.
    int descriptor_limit = 0;
    rlimit core{};
    bool limit_file_size = false;
    rlimit file_size{};
};

// The most descriptors that the child's set-up holds at once beyond those
// that it inherits, once it has closed go_sender, as it does first: a copy
// of exec_status, and one of each standard stream's source, all above the
// standard streams. A file that it opens for a stream, such as /dev/null,
// is closed once copied. Held beside its copy for a moment, one opened for
// standard input or output comes to no more than the copies after it; one
// opened for standard error, kDevNull, would come to one more.
inline constexpr int kSetUpDescriptors = 4;

// Whose failure a StartReport tells of.
enum class StartFault : int {
    Machine, // execve: the machine would not run the program
    Suite,   // a step of the child's set-up, which is the suite's own
};

// What the child sends when it can't become the program.
struct StartReport {
    int error;
    StartFault fault;
    char call[40]; // the call that failed
};

// Marks each descriptor from first up close-on-exec in one call, where the
// kernel can: Linux's close_range(2) with CLOSE_RANGE_CLOEXEC (5.11 on).
// Whether it did. Async-signal-safe: the child calls it for every
// descriptor above the standard streams, and the parent may ask it of a
// range that holds none, to learn whether the child will.
bool mark_close_on_exec_from(unsigned first) noexcept;

// In the child: becomes the program, or sends a StartReport and exits 127.
// Should the parent end before it says go, exits 127 at once. Call it with
// kTerminalStops blocked.
[[noreturn]] void become(const ChildSetup &setup) noexcept;

// One byte of data, and room for the one descriptor that SCM_RIGHTS carries.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};

    FdMessage() noexcept
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

} // namespace harness::detail
