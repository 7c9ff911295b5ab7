// SPDX-License-Identifier: MIT
// The guard: a process of the suite's own that, once the suite has ended by
// any means, SIGKILL included, kills the process groups of the runs it left
// and removes the directories that the suite made its own in.
//
// A run has a process group of its own, which neither a terminal's Ctrl-C
// nor a kill of the suite's group reaches, and no destructor runs in a suite
// that a signal ends. So the suite tells the guard of each group while it
// lives, through a pipe, and has the guard make the root directory of each
// place where it makes its own; the guard acts once the pipe's writing end
// has closed, which happens however the suite ends.
#pragma once

#include <string>

#include <sys/types.h>

namespace harness::guard {

// Starts the guard, a copy of the suite made by fork alone. Call once, while
// the suite has one thread, before anything is watched. A failure is kept,
// and thrown by the first call below that needs the guard.
void start() noexcept;

// Should the suite end first, the guard kills the group whose leader is pid:
// a child makes its group before anything else, so the guard signals only
// groups, never a bare pid that may have passed to another process. Throws
// SuiteError, saying so, if the guard can't be told.
void watch_run(pid_t pid);

// The run is the suite's own business again. Call once its leader has ended
// and before it is reaped: until then its pid, and so its group's id, can't
// be reused. Throws SuiteError, saying so, if the guard can't be told: the
// leader must then be left unreaped, since the guard would kill that group's
// id once the suite has ended, whoever holds it by then. Once one message
// was lost, each later one fails at once.
void forget_run(pid_t pid);

// The directory that the guard made in place, such as TMPDIR, for the
// suite to make its own directories in: made on the first call for that
// place, so that the guard knows of it before anything is made there. A
// relative place is taken from the working directory, and the root's path
// is absolute. The guard removes it, with all it holds, once the suite has
// ended; a suite that returns from main removes it itself. Throws
// SuiteError, naming the place and then given_as, where not empty, if the
// guard can't make it, or doesn't answer within a run's deadline. given_as
// says why the place was taken, as "with TMPDIR=t" does.
std::string root_in(const std::string &place, const std::string &given_as = "");

// Whether root is what the guard makes in place, as its answer names it:
// place, then a name of the guard's own, made by mkdtemp. Any other answer
// makes no sense. Taken for a root, it would be made in and, with all it
// holds, removed: an empty or a relative path, the place itself, or its
// parent as "place/..".
bool is_root_in(const std::string &root, const std::string &place);

} // namespace harness::guard
