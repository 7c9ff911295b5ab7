// SPDX-License-Identifier: MIT
// The guard: a process of the suite's own that, once the suite has ended by
// any means, SIGKILL included, kills the process groups of the runs it left
// and removes the directories it made.
//
// A run has a process group of its own, which neither a terminal's Ctrl-C
// nor a kill of the suite's group reaches, and no destructor runs in a suite
// that a signal ends. So the suite tells the guard of each group and
// directory while it lives, through a pipe; the guard acts once the pipe's
// writing end has closed, which happens however the suite ends.
#pragma once

#include <string>

#include <sys/types.h>

namespace harness::guard {

// Starts the guard, a copy of the suite made by fork alone. Call once, while
// the suite has one thread, before anything is watched. A failure is kept,
// and thrown by the first watch.
void start() noexcept;

// Should the suite end first, the guard kills the group whose leader is pid
// (or pid alone, before it has made its group). Throws std::system_error,
// saying so, if the guard can't be told.
void watch_run(pid_t pid);

// The run is the suite's own business again. Call once its leader has ended
// and before it is reaped: until then its pid, and so its group's id, can't
// be reused.
void forget_run(pid_t pid) noexcept;

// Should the suite end first, the guard removes the directory at path with
// all it holds. Throws as watch_run does.
void watch_directory(const std::string &path);

// Call once the directory has been removed.
void forget_directory(const std::string &path) noexcept;

} // namespace harness::guard
